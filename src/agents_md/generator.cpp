#include "agents_md/generator.h"

#include "base/file_io.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <cerrno>
#include <filesystem>

namespace agents_md {

namespace fs = std::filesystem;

namespace {

std::string_view trimTrailingLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// `path` made absolute and cleaned the way a path join cleans it: "." and
// ".." resolved lexically, no trailing separator.
base::Result<fs::path> absoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return base::fail(base::Errc::io, ec.message());
  abs = abs.lexically_normal();
  if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

base::Status validateOutput(std::string_view output) {
  // Joining an absolute name to each directory would silently write somewhere
  // else than the user asked, and the same file once per directory.
  if (output.empty() || fs::path(output).is_absolute()) {
    return base::fail(
        base::Errc::invalidInput,
        fmt::format("--output must name a file relative to the target directory, got {}", base::quote(output)));
  }
  return {};
}

std::string sectionOrFallback(const AgentMDTemplateData& data) {
  auto section = renderSectionTemplate(data);
  if (section) return *section;
  return fmt::format("\n{}\nFailed to render section: {}\n{}\n", kBeginMarker, section.error().message, kEndMarker);
}

std::string fullOrFallback(const AgentMDTemplateData& data) {
  auto full = renderFullTemplate(data);
  if (full) return *full;
  return fmt::format("# AGENTS.md\n\nFailed to render template: {}\n", full.error().message);
}

std::string mergeAgentSection(std::string_view existing, std::string_view section) {
  std::size_t begin = existing.find(kBeginMarker);
  if (begin == std::string_view::npos) {
    return fmt::format("{}\n\n{}", trimTrailingLineFeeds(existing), section);
  }
  std::size_t end = existing.find(kEndMarker, begin + kBeginMarker.size());
  if (end == std::string_view::npos) {
    // An unterminated section runs to the end of the file.
    return fmt::format("{}\n\n{}", trimTrailingLineFeeds(existing.substr(0, begin)), section);
  }
  // The section ends its own last line: the line feed that ended the old end marker's line
  // goes with the marker, so that running again leaves the file as it was.
  std::string_view after = existing.substr(end + kEndMarker.size());
  if (section.ends_with('\n')) {
    if (after.starts_with("\r\n")) {
      after.remove_prefix(2);
    } else if (after.starts_with('\n')) {
      after.remove_prefix(1);
    }
  }
  return fmt::format("{}{}{}", existing.substr(0, begin), section, after);
}

base::Result<GeneratedAgentMD> runGenerateAgentMD(const AgentMDOptions& options, const std::string& directory,
                                                  const AgentMDTemplateData& data) {
  auto dir = absoluteClean(directory);
  if (!dir) return base::wrapped(dir.error(), fmt::format("failed to resolve {}", base::quote(directory)));
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    int err = errno;
    return base::fail(err == ENOENT ? base::Errc::notFound : base::Errc::io,
                      fmt::format("failed to access {}: stat {}: {}", base::quote(dir->string()), dir->string(),
                                  base::errnoText(err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::fail(base::Errc::invalidInput, fmt::format("{} is not a directory", base::quote(dir->string())));
  }

  GeneratedAgentMD out;
  out.target = (*dir / options.output).lexically_normal().string();
  auto existing = base::readFile(out.target);
  if (!existing) return base::wrapped(existing.error(), fmt::format("failed to read existing {}", out.target));

  out.merged = existing->has_value() && !options.force;
  out.content = out.merged ? mergeAgentSection((*existing)->data, sectionOrFallback(data)) : fullOrFallback(data);
  if (options.dryRun) return out;

  if (auto st2 = base::writeFileAtomic(out.target, out.content, base::Sync::durable, 0644); !st2) {
    return base::wrapped(st2.error(), fmt::format("failed to write {}", out.target));
  }
  return out;
}

}  // namespace agents_md
