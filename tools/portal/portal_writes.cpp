// The storage API's writes: Upload (the parts of a file), Update (a file's
// content from an upload, its name and folder) and Directory (a new folder,
// or a folder's name and parent), and the edit-in-place upload. Replies
// are {"status":"success", ITEM} for an accepted write and the refusals the
// client tells apart by their status word and code; README.md lists them.
#include "portal_call.h"

namespace portal {

namespace {

// The folder a write places its item in: parentId, else inRoot=true (the
// drive's root, root set). 0 found, 2 unknown or deleted, 13 another user's,
// 22 malformed, 3 no place given.
int parent_of(Call& c, Item& parent, bool& root) {
  root = false;
  std::string id = c.param("parentId");
  if (id.empty()) {
    if (c.param("inRoot") != "true") return 3;
    root = true;
    return 0;
  }
  int64_t section, obj;
  char kind;
  if (!parse_item_id(id, section, kind, obj) || kind != 'd') return 22;
  if (!c.portal.store.find_obj(obj, parent) || !parent.is_dir || parent.deleted ||
      section != root_section(parent.uid))
    return 2;
  return parent.uid == c.session.uid ? 0 : 13;
}

// A name the drive can hold as one path segment.
bool valid_name(const std::string& name) { return !name.empty() && valid_drive_path("/" + name); }

// Gives a claimed upload back unless the write consumed it.
struct Claim {
  Uploads& uploads;
  std::shared_ptr<Upload> up;
  bool consumed = false;
  ~Claim() {
    if (up) uploads.release(up, consumed);
  }
};

bool over_quota(Call& c, uint64_t old_size, uint64_t new_size) {
  uint64_t quota = c.portal.quota;
  if (!quota) return false;
  uint64_t used = c.portal.store.used_bytes(c.session.uid);
  used = used > old_size ? used - old_size : 0;
  return used + new_size > quota;
}

void store_error(Call& c, int rc) {
  if (rc == 2) send_status(c, "not_found", "File not found");
  else if (rc == 17) send_status(c, "error", "The name is taken");
  else if (rc == 20) send_status(c, "error", "A parent is a file");
  else send_status(c, "error", "Storage failure");
}

}  // namespace

MultipartForm::FileSink upload_sink(Call& c) {
  PartState& part = c.part;
  if (part.begun) return {};  // one file per part
  part.begun = true;
  if (!c.token_ok()) return {};
  if (!parse_content_range(c.req.get_header_value("Content-Range"), part.range)) {
    part.error = "Malformed Content-Range";
    return {};
  }
  std::string storage = c.param("storageId");
  if (!storage.empty() && storage != storage_id(c.session.uid)) {
    part.word = "access_denied";
    part.error = "Access denied";
    return {};
  }
  part.carried = c.form.value("token");
  part.upload = c.portal.uploads.begin_part(c.portal.store, c.session.uid, part.carried, part.range, part.error);
  if (!part.upload) return {};
  std::shared_ptr<Upload> up = part.upload;
  return [up, &part](const char* data, size_t len) {
    part.stored = up->blob->write(data, len);
    return part.stored;
  };
}

void do_upload(Call& c) {
  PartState& part = c.part;
  const FormField* file = c.form.file();
  c.je.name = c.form.value("name");
  c.je.token = c.form.value("token");
  if (file) c.je.bytes = static_cast<int64_t>(file->size);
  if (!c.multipart) return send_status(c, "error", "Upload wants a multipart form");
  if (!part.error.empty()) return send_status(c, part.word.c_str(), part.error);
  if (!part.upload) return send_status(c, "error", "No file");
  std::string token, err;
  if (!c.portal.uploads.end_part(part.upload, part.carried, part.range, file->size, part.stored, token, err))
    return send_status(c, "error", err);
  nlohmann::ordered_json j;
  j["status"] = "success";
  j["token"] = token;
  send_json(c, 200, j);
}

void note_write_target(Call& c) {
  resolve_item(c, c.param("id"));
  if (c.item_error == 0 || !c.has_session) return;
  Item parent;
  bool root;
  if (parent_of(c, parent, root) == 0) c.je.path = (root ? std::string() : parent.path) + "/" + c.param("name");
}

void do_write(Call& c, bool directory) {
  Store& store = c.portal.store;
  const int64_t uid = c.session.uid;
  bool update = c.param("update") == "true";
  std::string name = c.param("name"), token = c.param("token");
  c.je.name = name;
  c.je.token = token;
  if (!c.param("directoryType").empty()) c.je.detail = "directoryType=" + c.param("directoryType");
  uint64_t version = 0;
  parse_u64(c.param("version"), version);
  c.je.version = version;
  if (directory && !token.empty()) return send_status(c, "error", "A folder takes no upload token");
  std::string ots_text = c.param("originalTimestamp");
  uint64_t ots = 0;
  if (!ots_text.empty() && !parse_u64(ots_text, ots)) return send_status(c, "error", "Malformed originalTimestamp");

  // The item an update names.
  if (update) {
    if (refuse_item(c, true)) return;
    if (c.item.is_dir != directory)
      return send_status(c, "error", directory ? "Not a folder: use Update" : "A folder: use Directory");
  } else {
    std::string storage = c.param("storageId");
    if (storage.empty()) return send_status(c, "error", "No storageId given");
    if (storage != storage_id(uid)) return send_status(c, "access_denied", "Access denied");
    c.item = Item();
  }

  // Its place: the folder the body names, or (an update without one) where it is.
  Item parent;
  bool root = false;
  std::string folder;
  switch (parent_of(c, parent, root)) {
    case 0:
      folder = root ? std::string() : parent.path;
      break;
    case 2:
      return send_status(c, "not_found", "Parent folder not found");
    case 13:
      return send_status(c, "access_denied", "Access denied");
    case 22:
      return send_status(c, "error", "Malformed parentId");
    default:
      if (!update) return send_status(c, "error", "No parent given (parentId or inRoot=true)");
      folder = path_parent(c.item.path);
  }
  if (name.empty()) {
    if (!update) return send_status(c, "error", "No name given");
    name = path_name(c.item.path);
  }
  if (!valid_name(name))
    return send_status(c, "denied", "The name should not have the characters / \\ or control characters");
  std::string target = folder + "/" + name;
  c.je.path = target;
  bool moved = !update || target != c.item.path;

  // The upload comes first: a commit sent again after its reply was lost
  // finds its token gone whatever else has changed.
  Claim claim{c.portal.uploads, nullptr};
  if (!token.empty()) {
    std::string err;
    claim.up = c.portal.uploads.claim(uid, token, err);
    if (!claim.up) return send_status(c, "error", err);
  } else if (!update && !directory) {
    return send_status(c, "error", "Not found file by token");
  }

  // Who holds the place: the same name is a conflict the client settles;
  // a folder asked for again is that folder; another letter case is refused.
  Item other;
  if (moved && store.find_path(uid, target, other)) {
    if (directory && !update && other.is_dir) return send_item(c, "success", other);
    return send_item(c, "non_unique_name", other);
  }
  if (moved && store.find_path_nocase(uid, target, update ? c.item.obj : 0, other))
    return send_coded(c, "denied", "An item of this name in another letter case exists: " + other.path,
                      "DISK_OBJ_22000");
  if (moved && !root && parent.permission == "R") return send_status(c, "access_denied", "Access denied");
  if (update && c.item.permission == "R") return send_status(c, "access_denied", "Access denied");
  if (update && locked_by_other(c, c.item))
    return send_coded(c, "error", "The file is locked by another user", "DISK_FILE_22007");
  if (update && directory && path_below(target, c.item.path)) return send_status(c, "error", "Error in action move");
  // A rename or move names the version it was decided on: an item that
  // moved on meanwhile (new content, another rename) is a conflict. A move
  // already carried out (its reply was lost) is answered below unchanged.
  if (update && !claim.up && moved && version != 0 && version != c.item.version)
    return send_item(c, "old_version", c.item);

  // The content an upload brought.
  Write w;
  w.uid = uid;
  w.obj = update ? c.item.obj : 0;
  w.is_dir = directory;
  w.path = target;
  w.by = uid;
  if (claim.up) {
    std::string md5 = claim.up->blob->digest();
    uint64_t size = claim.up->blob->size();
    // Content equal to the item's settles the write whatever version it
    // names; other content must name the current version.
    bool same = update && md5 == c.item.md5 && size == c.item.size;
    if (update && !same && version != c.item.version) return send_item(c, "old_version", c.item);
    if (over_quota(c, update ? c.item.size : 0, size)) return send_status(c, "no_space", "Not enough space on the drive");
    if (!same) {
      if (claim.up->blob->commit(w.md5, w.size)) return send_status(c, "error", "Cannot store the file");
      w.has_content = true;
    }
  }
  // The time the client names belongs to the content: new items and content writes.
  if (!ots_text.empty() && (!update || claim.up)) {
    w.has_ots = true;
    w.ots = ots;
  }
  Item out;
  bool changed;
  if (int rc = store.write(w, out, changed)) return store_error(c, rc);
  claim.consumed = true;
  c.je.path = out.path;
  send_item(c, "success", out);
}

MultipartForm::FileSink edit_sink(Call& c) {
  PartState& part = c.part;
  if (part.begun) return {};
  part.begun = true;
  if (!c.token_ok() || c.item_error || c.item.deleted || c.item.is_dir || c.item.uid != c.session.uid) return {};
  part.blob = std::make_unique<Store::BlobWriter>(c.portal.store);
  if (!part.blob->ok()) {
    part.stored = false;
    return {};
  }
  Store::BlobWriter* blob = part.blob.get();
  return [blob, &part](const char* data, size_t len) {
    part.stored = blob->write(data, len);
    return part.stored;
  };
}

void do_edit_upload(Call& c) {
  const FormField* file = c.form.file();
  c.je.name = c.form.value("name");
  if (file) c.je.bytes = static_cast<int64_t>(file->size);
  if (!c.token_ok()) return token_error(c);
  if (refuse_item(c, true)) return;
  if (c.item.is_dir) return send_status(c, "error", "A folder cannot be edited");
  if (!c.multipart || !file) return send_status(c, "error", "No file");
  if (!c.part.blob || !c.part.stored) return send_status(c, "error", "Cannot store the file");
  if (c.item.permission == "R") return send_status(c, "access_denied", "Access denied");
  if (locked_by_other(c, c.item))
    return send_coded(c, "error", "The file is locked by another user", "DISK_FILE_22007");
  if (over_quota(c, c.item.size, c.part.blob->size()))
    return send_status(c, "no_space", "Not enough space on the drive");
  Write w;
  w.uid = c.session.uid;
  w.obj = c.item.obj;
  w.by = c.session.uid;
  w.has_content = true;
  w.has_ots = true;
  w.ots = now_ms() / 1000 * 1000;
  if (c.part.blob->commit(w.md5, w.size)) return send_status(c, "error", "Cannot store the file");
  Item out;
  bool changed;
  if (int rc = c.portal.store.write(w, out, changed)) return store_error(c, rc);
  send_item(c, "success", out);
}

}  // namespace portal
