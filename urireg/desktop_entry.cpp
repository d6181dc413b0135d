/*
 * Builds the desktop entry for a package's URI handler and edits mimeapps.list so that the entry
 * is picked for its scheme. exec_line makes the Exec value fully escaped, so desktop_entry_text
 * copies it as it stands. The list edits are text functions that split the file into lines, change
 * those concerned and join them again; the HRESULT functions at the end add the reading and
 * writing. An id from desktop_file_id is both the file name and the value in the list, so the two
 * must stay equal.
 */
#include "urireg/desktop_entry.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/fs_ops.h"
#include "platform/paths.h"

namespace urireg {
namespace {

constexpr const char* kDefaultGroup = "[Default Applications]";
constexpr const char* kAddedGroup = "[Added Associations]";

// The loop variable is unsigned so that the bytes of UTF-8 text, 0x80 and up, do not turn negative
// and count as below 0x20.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// An empty argument needs quotes too, or it would vanish between the blanks around it.
bool needs_quotes(const std::string& arg) {
  if (arg.empty()) return true;
  for (char c : arg)
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  return false;
}

std::string escape_percent(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

// One argument of an Exec value, quoted when it must be.
std::string exec_arg(const std::string& arg) {
  const std::string text = escape_percent(arg);
  if (!needs_quotes(arg)) return text;
  std::string out = "\"";
  for (char c : text) {
    // These four keep a special meaning inside double quotes. For a$b the result is "a\$b" with
    // its quotes, and value_escape later doubles that backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A desktop entry string value: the backslash is escaped once more.
std::string value_escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// Blanks outside double quotes separate; the quotes themselves go.
std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // any tells an empty quoted argument from no argument: a "" b gives three items, while a run of
  // blanks adds none. An unclosed quote runs to the end.
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return std::string();
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

bool is_group(const std::string& line) {
  const std::string t = trim(line);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// Key and value of "key=value"; false for other lines.
bool key_value(const std::string& line, std::string* key, std::string* value) {
  // Only the first equals sign splits, so a value may hold more of them. On false the outputs stay
  // untouched.
  const size_t eq = line.find('=');
  if (eq == std::string::npos || is_group(line) || trim(line).rfind('#', 0) == 0) return false;
  *key = trim(line.substr(0, eq));
  *value = trim(line.substr(eq + 1));
  return true;
}

std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> out;
  size_t pos = 0;
  // After a trailing semicolon pos equals the size, where substr still gives an empty text that is
  // dropped: a;;b; yields a and b.
  while (pos <= value.size()) {
    const size_t semi = value.find(';', pos);
    const std::string item = trim(value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (!item.empty()) out.push_back(item);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

// Sets key in the group (adding the group at the end when missing); the
// value is made from the old one.
std::string set_in_group(const std::string& text, const std::string& group, const std::string& key,
                         std::string (*make)(const std::string& old, const std::string& id), const std::string& id) {
  std::vector<std::string> lines = split_lines(text);
  size_t group_at = lines.size(), insert_at = lines.size();
  bool in_group = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_group(lines[i])) {
      in_group = trim(lines[i]) == group;
      if (in_group) insert_at = (group_at = i) + 1;
      continue;
    }
    std::string k, v;
    if (!in_group || !key_value(lines[i], &k, &v)) continue;
    // Moves the insertion point past each pair, so a new key follows the group's last pair and
    // comes before blank lines that end the group.
    insert_at = i + 1;
    if (k == key) {
      lines[i] = key + "=" + make(v, id);
      return join_lines(lines);
    }
  }
  if (group_at == lines.size()) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
    lines.push_back(group);
    insert_at = lines.size();
  }
  lines.insert(lines.begin() + static_cast<long>(insert_at), key + "=" + make("", id));
  return join_lines(lines);
}

std::string only_id(const std::string&, const std::string& id) { return id; }

// The id is taken out of the old list before it goes in front, so it is there once: a;b; with id b
// becomes b;a; and repeating the call changes nothing.
std::string id_first(const std::string& old, const std::string& id) {
  std::string out = id + ";";
  for (const std::string& item : split_list(old))
    if (item != id) out += item + ";";
  return out;
}

int unlink_missing_ok(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

}  // namespace

std::string desktop_file_id(const std::string& full_name) { return "zelvan-" + full_name + ".desktop"; }
std::string applications_dir() { return zv::data_home() + "/applications"; }
std::string mimeapps_path() { return zv::config_home() + "/mimeapps.list"; }

bool scheme_ok(const std::string& scheme) {
  if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
    return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

// Example: program /opt/a b/run with parameters --open "%1" gives "/opt/a b/run" --open %u.
// Control characters are refused because a newline would end the Exec line. *exec is written only
// on success.
HRESULT exec_line(const std::string& program, const std::string& parameters, std::string* exec) {
  if (program.empty() || has_control(program) || has_control(parameters)) return E_INVALID_DATA;
  std::string out = exec_arg(program);
  bool has_link = false;
  for (const std::string& arg : split_command_line(parameters)) {
    const size_t at = arg.find("%1");
    if (at == std::string::npos) {
      out += " " + exec_arg(arg);
      continue;
    }
    // The link's field code must stand outside quotes.
    std::string rest = arg;
    for (size_t p; (p = rest.find("%1")) != std::string::npos;) rest.erase(p, 2);
    // needs_quotes is true for empty text, so a bare %1 has to be let through by the second test.
    // --url=%1 passes as well; "a b%1" is refused for its blank.
    if (needs_quotes(rest) && !rest.empty()) return E_INVALID_DATA;
    std::string piece;
    for (size_t start = 0;;) {
      const size_t p = arg.find("%1", start);
      // The pieces between the links are escaped one by one, so the percent sign of %u is not
      // doubled: x%1y% becomes x%uy%%.
      piece += escape_percent(arg.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      piece += "%u";
      start = p + 2;
    }
    out += " " + piece;
    has_link = true;
  }
  if (!has_link) out += " %u";
  *exec = value_escape(out);
  return S_OK;
}

std::string desktop_entry_text(const DesktopEntry& e) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.5\n"
         "Name=" + value_escape(e.name) + "\n"
         "Exec=" + e.exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + e.scheme + ";\n"
         "X-Zelvan-Package=" + value_escape(e.full_name) + "\n"
         "X-Zelvan-External-Location=" + value_escape(e.location_uri) + "\n";
}

// The second edit works on the result of the first. Empty text, type m and id x give [Default
// Applications] with m=x, a blank line, then [Added Associations] with m=x;
std::string mimeapps_with_default(const std::string& text, const std::string& mime, const std::string& id) {
  const std::string with_default = set_in_group(text, kDefaultGroup, mime, only_id, id);
  return set_in_group(with_default, kAddedGroup, mime, id_first, id);
}

std::string mimeapps_without(const std::string& text, const std::string& id) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<std::string> out;
  size_t group_start = 0;      // index in out of the current group's header
  bool group_changed = false;  // a line of the current group was dropped
  // Has to run before the next header is stored and once more after the last line, as it looks
  // only at the tail of out. A group still holding a comment stays.
  auto close_group = [&] {
    // A group we emptied goes with its header.
    if (!group_changed || group_start >= out.size()) return;
    for (size_t i = group_start + 1; i < out.size(); ++i)
      if (!trim(out[i]).empty()) return;
    out.resize(group_start);
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  };
  for (const std::string& line : lines) {
    if (is_group(line)) {
      close_group();
      group_start = out.size();
      group_changed = false;
      out.push_back(line);
      continue;
    }
    std::string key, value;
    if (key_value(line, &key, &value)) {
      const std::vector<std::string> items = split_list(value);
      std::string kept;
      bool named = false;
      for (const std::string& item : items) {
        // Whole items are compared. Without x, m=a;x;b is rewritten as m=a;b; and m=x; disappears.
        if (item == id) named = true;
        else kept += item + ";";
      }
      if (named) {
        group_changed = true;
        if (!kept.empty()) out.push_back(key + "=" + kept);
        continue;
      }
    }
    out.push_back(line);
  }
  close_group();
  const std::string result = join_lines(out);
  // Empty text tells remove_desktop_entry to delete the file instead of writing a blank one.
  return result.find_first_not_of(" \t\r\n") == std::string::npos ? std::string() : result;
}

HRESULT write_desktop_entry(const DesktopEntry& entry) {
  return hresult_from_errno(zv::write_file_atomic(applications_dir() + "/" + desktop_file_id(entry.full_name),
                                                  desktop_entry_text(entry), 0644));
}

// The type built here must equal the MimeType that desktop_entry_text writes.
HRESULT set_scheme_default(const std::string& scheme, const std::string& id) {
  const std::string path = mimeapps_path();
  const std::string text = mimeapps_with_default(read_text(path), "x-scheme-handler/" + scheme, id);
  return hresult_from_errno(zv::write_file_atomic(path, text, 0644));
}

// The associations go first: if the list cannot be rewritten, the entry file stays, so the list
// does not point at a missing entry and the call can be repeated.
HRESULT remove_desktop_entry(const std::string& id) {
  const std::string path = mimeapps_path();
  const std::string before = read_text(path);
  const std::string after = mimeapps_without(before, id);
  if (after != before) {
    const int err = after.empty() ? unlink_missing_ok(path) : zv::write_file_atomic(path, after, 0644);
    if (err != 0) return hresult_from_errno(err);
  }
  return hresult_from_errno(unlink_missing_ok(applications_dir() + "/" + id));
}

}  // namespace urireg
