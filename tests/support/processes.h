#pragma once
// Looking for processes in the process table by command line.
#include <chrono>
#include <string>
#include <vector>

namespace support {

// Ids of processes whose command line (arguments joined by blanks) contains `text`.
std::vector<int> processesMatching(const std::string& text);

// Waits until no process matching `text` is left (a process that has exited
// counts as gone); false when one is still running after `timeout`.
bool waitUntilNoProcess(const std::string& text, std::chrono::milliseconds timeout);

}  // namespace support
