// The mount table as the library reads it: /proc/self/mountinfo, paths
// made normal, the owner written in a mount's source, and the library's
// error lines.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "platform/dokan/dokan_internal.h"

namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // All three digits must lie inside the field, so a backslash with fewer than three characters
    // after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        // For example "\040" is octal 40, which is 32, a blank.
        out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

// Entries are appended and out is not cleared first. A line that does not parse is skipped and
// does not make the call fail.
bool read_mounts(std::vector<mount_entry>& out) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, options, word;
    if (!(fields >> id >> parent >> dev >> root >> point >> options)) continue;
    // The number of optional fields varies, so words are dropped up to the lone "-". If the line
    // ends without one, the read of fstype below fails and the line is skipped.
    while (fields >> word && word != "-") {
    }
    mount_entry e;
    if (!(fields >> e.fstype)) continue;
    fields >> e.source;
    const size_t colon = dev.find(':');
    if (colon == std::string::npos) continue;
    e.dev_major = static_cast<unsigned>(std::strtoul(dev.substr(0, colon).c_str(), nullptr, 10));
    e.dev_minor = static_cast<unsigned>(std::strtoul(dev.substr(colon + 1).c_str(), nullptr, 10));
    // Unescaping has to wait until the line is split, because a decoded blank would break the path
    // in two.
    e.mount_point = unescape(point);
    e.source = unescape(e.source);
    out.push_back(std::move(e));
  }
  return true;
}

// Symbolic links are not resolved: "/a/link/.." becomes "/a" wherever the link points.
std::string normal_path(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[4096];
    full = std::string(getcwd(cwd, sizeof cwd) ? cwd : "/") + "/" + full;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  // When i equals the size, the part is empty and adds nothing. The last step sets i to size + 1,
  // which ends the loop.
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    const std::string part = full.substr(i, j - i);
    if (part == "..") {
      // At the root ".." has nothing to remove, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

pid_t mount_owner(const mount_entry& entry) {
  const std::string prefix = std::string(DOKAN_SUBTYPE) + ":";
  // "zv_dokan:1234" gives 1234, while "zv_dokan" and "zv_dokan:12a" both give 0.
  if (entry.source.compare(0, prefix.size(), prefix) != 0) return 0;
  const std::string digits = entry.source.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
}

void dokan_say(const char* fmt, ...) {
  // Longer messages are cut to 2047 characters.
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "dokan1: %s\n", text);
  fflush(stderr);
}
