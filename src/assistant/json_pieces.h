#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace assistant {

// The next piece of a JSON text: sets `piece` and returns true; an empty piece is the end
// of the text. False when the text cannot be read further: the reader then stops as at the
// end of the text (the source keeps its own reason). A piece stays valid until the next call.
using JsonPieces = std::function<bool(std::string_view& piece)>;

// Reads one JSON text, piece by piece as it arrives, and reports it to `sax` exactly as
// nlohmann::json::sax_parse does with a strict parser: the same events in the same order,
// and on a text that is not JSON the same parse_error call with the same message, position
// and last token. Strings are scanned a run of bytes at a time rather than a byte at a time,
// which is what makes a body of many megabytes decode in milliseconds.
// False when `sax` stopped the reading or the text is not JSON.
bool saxParsePieces(const JsonPieces& pieces, nlohmann::json_sax<nlohmann::json>& sax);

}  // namespace assistant
