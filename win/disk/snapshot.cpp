/*
 * Reads pages of a JSON file listing and hands the items it accepts to a callback, one
 * snapshot_item at a time. parse_snapshot turns the reply text into a tree, mending bad UTF-8 if
 * it must; read_snapshot_page stores the account switches and the next page state; walk_items
 * passes the elements to get_fs_item_info2, which checks and converts one item. A refused item
 * yields 0, so the walk goes on, while a nonzero callback result ends it. The callback runs
 * synchronously, inside the call that reads the page.
 */
#include "snapshot.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "account.h"
#include "config.h"
#include "encoding.h"
#include "file_win.h"
#include "http.h"
#include "log_line.h"
#include "path_rules.h"
#include "sdb.h"

// Member order matters (extra pairs, "snapshot" given as an object), so
// pages are read into the order-keeping form.
using ojson = nlohmann::ordered_json;

namespace {

using ull = unsigned long long;

// A member of another type counts as absent: a numeric 5 gives dflt, not "5". Without the type
// test get<std::string>() would throw.
std::string text_or(const ojson& obj, const char* key, const char* dflt) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return dflt;
  return it->get<std::string>();
}

// Only a JSON true counts; the text "true" and the number 1 both read as false.
bool bool_of(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The same for a member already looked up (null: absent).
std::optional<std::string> text_of(const ojson* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or(const ojson* v, const char* dflt) {
  if (v == nullptr || !v->is_string()) return dflt;
  return v->get<std::string>();
}

bool bool_of(const ojson* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// A JSON integer; no value for other types and for negative numbers (sizes
// and revisions are never negative).
std::optional<uint64_t> int_of(const ojson* v) {
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer() also holds for unsigned values; read as int64_t, a
  // number from 2^63 up would turn negative and be lost.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n >= 0) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// The members of an item object that the reader takes, found in one walk
// of the object (an item has some twenty members; a lookup per key walked
// them again for every key).
struct item_members {
  const ojson *path = nullptr, *name = nullptr, *id = nullptr, *storageId = nullptr, *version = nullptr,
              *originalTimestamp = nullptr, *size = nullptr, *isDirectory = nullptr, *isSymlinkDirectory = nullptr,
              *isSymlinkFile = nullptr, *isShared = nullptr, *permission = nullptr, *createdBy = nullptr,
              *modifiedBy = nullptr, *deletedBy = nullptr, *lock = nullptr, *etag = nullptr, *revision = nullptr,
              *parentId = nullptr, *isDeleted = nullptr, *extra = nullptr;
};

// Sorts keys by length first, so a key is compared with a few names at most. A new key must go
// under the case of its exact length or it never matches. The caller must have checked that item
// is an object, since get_ref throws otherwise, and the returned pointers are valid only while
// item lives unchanged.
item_members members_of(const ojson& item) {
  item_members m;
  for (const auto& [key, value] : item.get_ref<const ojson::object_t&>()) {
    const ojson** slot = nullptr;
    const std::string_view k(key);
    switch (k.size()) {
      case 2: if (k == "id") slot = &m.id; break;
      case 4:
        if (k == "path") slot = &m.path;
        else if (k == "name") slot = &m.name;
        else if (k == "size") slot = &m.size;
        else if (k == "lock") slot = &m.lock;
        else if (k == "etag") slot = &m.etag;
        break;
      case 5: if (k == "extra") slot = &m.extra; break;
      case 7: if (k == "version") slot = &m.version; break;
      case 8:
        if (k == "isShared") slot = &m.isShared;
        else if (k == "revision") slot = &m.revision;
        else if (k == "parentId") slot = &m.parentId;
        break;
      case 9:
        if (k == "storageId") slot = &m.storageId;
        else if (k == "createdBy") slot = &m.createdBy;
        else if (k == "deletedBy") slot = &m.deletedBy;
        else if (k == "isDeleted") slot = &m.isDeleted;
        break;
      case 10:
        if (k == "permission") slot = &m.permission;
        else if (k == "modifiedBy") slot = &m.modifiedBy;
        break;
      case 11: if (k == "isDirectory") slot = &m.isDirectory; break;
      case 13: if (k == "isSymlinkFile") slot = &m.isSymlinkFile; break;
      case 17: if (k == "originalTimestamp") slot = &m.originalTimestamp; break;
      case 18: if (k == "isSymlinkDirectory") slot = &m.isSymlinkDirectory; break;
      default: break;
    }
    // The first of a repeated key counts, as a lookup finds it.
    if (slot != nullptr && *slot == nullptr) *slot = &value;
  }
  return m;
}

// Base-10 reading of the leading digits; no sign is taken (a "-1" from the
// portal must not become the largest version), overflow saturates.
uint64_t dec64(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a next digit 5
    // still fits and gives UINT64_MAX exactly; a 6 lowers the limit to 1844674407370955160 and
    // saturates.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// Saturates at UINT32_MAX and then keeps the bit pattern, so ids above INT32_MAX come out
// negative: "3000000000" gives -1294967296, and anything from 4294967295 up gives -1.
int32_t dec32(std::string_view text) {
  uint64_t v = dec64(text);
  return static_cast<int32_t>(static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v));
}

// The version as a local date in 24 characters ("Thu Dec 17 03:06:14 2026").
std::string version_date(uint64_t version) {
  // The version counts milliseconds, while time_t takes seconds; the remainder is dropped.
  time_t t = static_cast<time_t>(version / 1000);
  struct tm lt {};
  localtime_r(&t, &lt);
  char out[64];
  if (strftime(out, sizeof out, "%a %b %e %H:%M:%S %Y", &lt) == 0) return std::string();
  return out;
}

// A path for a log line: control characters and quotes cannot break it.
std::string shown(const std::string& text) {
  constexpr size_t kShown = 300;
  // The cut at 300 bytes can split a UTF-8 sequence, and dump() throws on invalid UTF-8 by
  // default; the replace handler keeps a log line from ending the whole read.
  std::string out = ojson(text.substr(0, kShown)).dump(-1, ' ', false, ojson::error_handler_t::replace);
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

void write_switch(const Account* account, const char* setting, bool value) {
  if (!account) return;
  set_account_setting(account->server, account->login, setting, value ? "true" : "false");
}

void write_settings(const ojson& settings, const Account* account) {
  // Later members overwrite what earlier ones wrote.
  static const struct {
    const char* member;
    const char* setting;
  } kSwitches[] = {{"lockAllowed", "lock_enabled"},
                   {"lockEnabled", "lock_enabled"},
                   {"externalLinkAllowed", "publink_enabled"},
                   {"externalLinkEnabled", "publink_enabled"}};
  // The table order decides: with "lockAllowed" true and "lockEnabled" false, "lock_enabled" is
  // written twice and ends as "false". A member that is absent or not a boolean leaves the setting
  // as it was.
  for (const auto& s : kSwitches) {
    auto it = settings.find(s.member);
    if (it != settings.end() && it->is_boolean()) write_switch(account, s.setting, it->get<bool>());
  }
}

// Check number of the name against the path (0 = the name closes the path).
int check_name(const std::string& path, const std::string& name, const snapshot_item& it,
               const std::string& version_text) {
  int check = 0;
  // Returns at once, since the subtraction below would wrap for a name longer than the path.
  if (path.size() < name.size()) {
    LOG_ERROR("Snapshot ERROR: path and name size mismatch, id=[%s], version=%s (%s)", it.id.c_str(),
              version_text.c_str(), version_date(it.version).c_str());
    return 1;
  }
  const size_t off = path.size() - name.size();
  // The name must start right after a "/". For "/a/b.txt" the name "b.txt" gives off 3 and passes;
  // ".txt" gives off 4, where the character before is "b", so the number is 2.
  if (off == 0 || path[off - 1] != '/') {
    LOG_ERROR("Snapshot ERROR: 'name' is not part of 'path' (1), id=[%s], version=%s (%s)", it.id.c_str(),
              version_text.c_str(), version_date(it.version).c_str());
    check = 2;
  }
  // Overrides a 2 when both tests fail, so the caller sees one number although both lines are
  // logged.
  if (path.compare(off, std::string::npos, name) != 0) {
    LOG_ERROR("Snapshot ERROR: 'name' is not part of 'path' (2), id=[%s], version=%s (%s)", it.id.c_str(),
              version_text.c_str(), version_date(it.version).c_str());
    check = 3;
  }
  return check;
}

// Walks the items of a "snapshot" array or object; the number met.
int walk_items(const ojson& items, const snapshot_item_fn& cb, void* context, int api_level, int* result) {
  int count = 0;
  for (const auto& el : items) {
    // Elements that are not objects are passed over and not counted. The item on which the
    // callback stops is counted, and *result is written only in that case, so the caller must set
    // it beforehand.
    if (!el.is_object()) continue;
    ++count;
    int rc = get_fs_item_info2(el, cb, ITEM_ORIGIN_SNAPSHOT, context, nullptr, api_level);
    if (rc != 0) {
      if (result) *result = rc;
      break;
    }
  }
  return count;
}

}  // namespace

// Splits at the first and the last "|", dropping two characters before the first part and one
// before the third: "st12|34|f56" gives "12", "34" and "56". With fewer than two bars all parts
// stay empty.
item_id_parts cut_id_parts(std::string_view id) {
  item_id_parts parts;
  const size_t first = id.find('|');
  const size_t last = id.rfind('|');
  if (first == std::string_view::npos || first == last) return parts;
  // For a bar at position 0 or 1, first - 2 would wrap and take far too much text.
  if (first > 2) parts.iblock = id.substr(2, first - 2);
  parts.section = id.substr(first + 1, last - first - 1);
  if (last + 2 <= id.size()) parts.object = id.substr(last + 2);
  return parts;
}

namespace {

std::string cmd_params_with(const ojson* extra, const std::string& id, const std::string& storage_id,
                            const std::string& version_text, const item_id_parts& parts) {
  std::string out;
  out.reserve(160 + id.size());
  out += "id=";
  out += url_encode(id);
  out += "&storageId=";
  out += url_encode(storage_id);
  out += "&version=";
  out += url_encode(version_text);
  out += "&storageExtra%5BiblockId%5D=";
  out += url_encode(parts.iblock);
  out += "&storageExtra%5BsectionId%5D=";
  out += url_encode(parts.section);
  if (extra != nullptr && extra->is_object()) {
    // Pairs follow in the order of the object, names and values encoded: {"a":"x y"} adds a
    // parameter named extra[a]. A value that is not a string still sends its name, with nothing
    // after the "=".
    for (const auto& [key, value] : extra->items()) {
      out += "&extra%5B";
      out += url_encode(key);
      out += "%5D=";
      if (value.is_string()) out += url_encode(value.get_ref<const std::string&>());
    }
  }
  return out;
}

}  // namespace

std::string build_cmd_params(const nlohmann::ordered_json& item, const std::string& id, const std::string& storage_id,
                             const std::string& version_text, const item_id_parts& parts) {
  auto extra = item.find("extra");
  return cmd_params_with(extra != item.end() ? &*extra : nullptr, id, storage_id, version_text, parts);
}

// Converts one item and returns the callback's result, or 0 when the item is skipped. An item with
// a path goes through the path checks; one without is passed on only if it is marked deleted.
int get_fs_item_info2(const nlohmann::ordered_json& item, const snapshot_item_fn& cb, int origin, void* context,
                      const char* /*tag*/, int api_level) {
  if (!item.is_object()) return 0;
  const item_members m = members_of(item);
  snapshot_item it;
  std::optional<std::string> path = text_of(m.path);
  std::string name = text_or(m.name, "");
  it.id = text_or(m.id, "");
  it.storageId = text_or(m.storageId, "");

  // A missing version is the text "0"; a version of another type reads as 0
  // and is sent as "0" too.
  std::string version_text = "0";
  if (auto v = text_of(m.version)) version_text = *v;
  it.version = dec64(version_text);

  it.originalTimestamp = dec64(text_or(m.originalTimestamp, ""));
  it.size = dec64(text_or(m.size, ""));
  // The size may come as text or as a number. For a numeric 2048 the text reading gives 0 and
  // int_of supplies 2048; a text "0" stays 0.
  if (it.size == 0) it.size = int_of(m.size).value_or(0);
  it.isDirectory = bool_of(m.isDirectory) ? 1 : 0;
  it.isSymlink = (bool_of(m.isSymlinkDirectory) || bool_of(m.isSymlinkFile)) ? 1 : 0;
  it.isShared = bool_of(m.isShared) ? 1 : 0;
  it.permission = text_or(m.permission, "");
  it.createdBy = dec32(text_or(m.createdBy, "0"));
  it.modifiedBy = dec32(text_or(m.modifiedBy, "0"));
  if (auto d = text_of(m.deletedBy)) {
    it.deletedBy = dec32(*d);
  } else if (auto n = int_of(m.deletedBy)) {
    // Goes through text so that a number gets the same saturation and conversion as a string in
    // this member.
    it.deletedBy = dec32(std::to_string(*n));
  }
  if (m.lock != nullptr && m.lock->is_object()) {
    const ojson& lock = *m.lock;
    it.lock_createdBy = dec32(text_or(lock, "createdBy", "0"));
    it.lock_createTimestamp = dec64(text_or(lock, "createTimestamp", ""));
    it.lock_canUnlock = bool_of(lock, "canUnlock") ? 1 : 0;
  }
  it.etag = text_or(m.etag, "");
  if (auto r = text_of(m.revision)) {
    it.revision = dec64(*r);
  } else {
    it.revision = int_of(m.revision).value_or(0);
  }
  it.parentId = text_or(m.parentId, "");
  const bool deleted = bool_of(m.isDeleted);
  it.isDeleted = deleted ? 1 : 0;
  // Kept aside because these are used only for a deleted item without a path; for an item with
  // one, the parts cut from its id are stored instead.
  std::string extra_id, extra_iblock, extra_section, extra_root;
  if (m.extra != nullptr && m.extra->is_object()) {
    const ojson& extra = *m.extra;
    extra_id = text_or(extra, "id", "");
    extra_iblock = text_or(extra, "iblockId", "");
    extra_section = text_or(extra, "sectionId", "");
    it.extra_linkSectionId = text_or(extra, "linkSectionId", "");
    extra_root = text_or(extra, "rootSectionId", "");
    it.extra_name = text_or(extra, "name", "");
  }
  it.origin = origin;
  it.context = context;

  if (path) {
    // A mismatch does not refuse the item; the number only changes its tag below. This runs before
    // the callback test, so mismatches are logged even without a callback.
    const int check = check_name(*path, name, it, version_text);
    item_id_parts parts = cut_id_parts(it.id);
    std::string cmd = cmd_params_with(m.extra, it.id, it.storageId, version_text, parts);
    if (!cb) return 0;
    // Checked on the text as received and again after normalisation: the
    // path is joined to the synchronised folder later.
    if (!is_safe_record_path(*path)) {
      LOG_ERROR("Snapshot ERROR: unsafe path refused, id=[%s], path=%s", it.id.c_str(), shown(*path).c_str());
      return 0;
    }
    // No local folder can hold it: refused once here, not carried through
    // every later step (and log line) of the item.
    if (path->size() > SNAPSHOT_PATH_MAX) {
      LOG_ERROR("Snapshot ERROR: path too long refused, id=[%s], path=%s", it.id.c_str(), shown(*path).c_str());
      return 0;
    }
    if (cmd.size() > CMD_PARAMS_MAX) {
      LOG_ERROR("Snapshot ERROR: command parameters too long (%llu), id=[%s]", static_cast<ull>(cmd.size()),
                it.id.c_str());
      return 0;
    }
    // Exclusion is judged on the path before normalisation and leaves no log line here.
    if (is_excluded(path->c_str(), api_level)) return 0;
    // Composes characters, for example "e" plus a combining acute into the single "é", so the
    // stored path can differ in bytes from the one received.
    utf8_normalize_nfc(*path);
    if (!is_safe_record_path(*path)) {
      LOG_ERROR("Snapshot ERROR: unsafe path refused, id=[%s], path=%s", it.id.c_str(), shown(*path).c_str());
      return 0;
    }
    it.path = std::move(*path);
    it.extra_id = std::move(parts.object);
    it.extra_iblockId = parts.iblock;
    // Copied here and moved on the next line; the other way round this field would read a
    // moved-from value.
    it.extra_sectionId = parts.section;
    it.extra_rootSectionId = std::move(parts.section);
    it.cmd_params = std::move(cmd);
    it.tag = check != 0 ? std::string(SNAPSHOT_BAD_NAME_TAG) + std::to_string(check) : SNAPSHOT_ITEM_TAG;
    return cb(it);
  }
  if (deleted) {
    if (!cb) return 0;
    it.isDeleted = 1;
    it.extra_id = std::move(extra_id);
    it.extra_iblockId = std::move(extra_iblock);
    it.extra_sectionId = std::move(extra_section);
    it.extra_rootSectionId = std::move(extra_root);
    return cb(it);
  }
  LOG_TRACE("WARNING: file [%s] is not marked as deleted, but the name isn't provided.", it.id.c_str());
  return 0;
}

// Copies the item into the order-keeping form. nlohmann::json has already sorted the members by
// key, so extra pairs follow key order here, not the order of the reply.
int get_fs_item_info2(const nlohmann::json& item, const snapshot_item_fn& cb, int origin, void* context,
                      const char* tag, int api_level) {
  return get_fs_item_info2(ojson(item), cb, origin, context, tag, api_level);
}

int snapshot_object_iterator(const nlohmann::ordered_json& obj, const snapshot_item_fn& cb, void* context,
                             int api_level, int* result) {
  if (!obj.is_object()) return 0;
  return walk_items(obj, cb, context, api_level, result);
}

// Returns the number of items met, which is 0 for an unreadable page as well as an empty one; err
// or page->parse_error tells them apart. The page is filled on both ways out.
int parse_snapshot(std::string_view reply, const snapshot_item_fn& cb, db_env* env, http_request* request, int* err,
                   snapshot_page* page) {
  log_page_excerpt(reply);
  snapshot_page seen;
  std::string_view text = skip_bom(reply);
  ojson root;
  std::string error_text;
  std::optional<std::string> repaired;
  try {
    root = ojson::parse(text);
  } catch (const ojson::exception& e) {
    seen.parse_error = e.id;
    error_text = e.what();
    // Unreadable pieces hold back only the items that carry them.
    repaired = mend_json_utf8(text);
    if (repaired) {
      try {
        root = ojson::parse(*repaired);
        // Cleared only once the second parse succeeds; if that throws too, the id and text of the
        // first error stand. A mended page therefore reports err 0 and shows its state through
        // repaired.
        seen.parse_error = 0;
        seen.repaired = true;
      } catch (const ojson::exception&) {
      }
    }
  }
  if (err) *err = seen.parse_error;
  if (seen.parse_error != 0) {
    LOG_ERROR("Snapshot JSON error %i (%s)", seen.parse_error, error_text.c_str());
    if (seen.parse_error == 101)
      LOG_ERROR("DATA=[%.*s]", static_cast<int>(std::min<size_t>(text.size(), SNAPSHOT_LOG_EXCERPT)), text.data());
    if (page) *page = seen;
    return 0;
  }
  if (seen.repaired)
    LOG_ERROR("Snapshot ERROR: page with bytes that are no UTF-8 (%s), its readable items are taken",
              error_text.c_str());
  return read_snapshot_page(root, seen.repaired, cb, env, request, page);
}

void log_page_excerpt(std::string_view reply) {
  LOG_TRACE("SNAPSHOT: %llu bytes [%.*s]", static_cast<ull>(reply.size()),
            static_cast<int>(std::min<size_t>(reply.size(), SNAPSHOT_LOG_EXCERPT)), reply.data());
}

int read_snapshot_page(const nlohmann::ordered_json& root, bool repaired, const snapshot_item_fn& cb, db_env* env,
                       http_request* request, snapshot_page* page) {
  snapshot_page seen;
  seen.repaired = repaired;
  int count = 0;
  Account* account = request ? request->account : nullptr;
  const int api_level = account ? get_api_level(*account) : 0;
  auto snap = root.is_object() ? root.find("snapshot") : root.end();
  if (root.is_object() && snap != root.end()) {
    seen.has_snapshot = true;
    auto settings = root.find("settings");
    // Written before the walk, so the callback already finds the new switches. A page without
    // "snapshot" changes no settings.
    if (settings != root.end() && settings->is_object()) write_settings(*settings, account);
    // On a mended page an item that carries a mended piece is refused:
    // its name is not the portal's.
    const snapshot_item_fn readable = [&cb](const snapshot_item& it) {
      const auto mended = [](const std::string& t) { return t.find(JSON_MENDED) != std::string::npos; };
      // Deleted items may carry no path, hence the empty default.
      const std::string path = it.path.value_or("");
      if (mended(path) || mended(it.id) || mended(it.etag) || mended(it.cmd_params)) {
        LOG_ERROR("Snapshot ERROR: unreadable item refused, id=[%s], path=%s", shown(it.id).c_str(),
                  shown(path).c_str());
        return 0;
      }
      return cb ? cb(it) : 0;
    };
    if (snap->is_array() || snap->is_object())
      count = walk_items(*snap, seen.repaired ? readable : cb, env, api_level, &seen.item_result);
    auto nps = root.find("nextPageState");
    // Runs even after the callback has stopped the walk, so item_result has to be checked before
    // the next page is requested. A reply without a text state leaves the old value in env.
    if (env && nps != root.end() && nps->is_string()) env->next_page_state = nps->get<std::string>();
  }
  if (page) *page = seen;
  return count;
}
