/*
 * Turns control parameters into faults, hands those faults to matching requests, and keeps a
 * bounded, numbered log of requests. Fault::from_form checks and builds a fault, Faults::add
 * queues it, and Faults::take copies the first match out and uses up one of its counts; give_back
 * returns a use that was taken. The fault list and the journal are each guarded by a mutex, since
 * server threads share them.
 */
#include "portal_faults.h"

namespace portal {

namespace {
// Both bounds are inclusive. A number outside them has already been written to out when this
// returns false, so the caller must drop the result.
bool number(const Form& form, const char* key, int64_t lo, int64_t hi, int64_t& out, std::string& err) {
  std::string text = form_value(form, key);
  if (!parse_i64(text, out) || out < lo || out > hi) {
    err = std::string("bad ") + key + ": " + text;
    return false;
  }
  return true;
}
}  // namespace

bool Fault::from_form(const Form& form, Fault& f, std::string& err) {
  f = Fault();
  // An absent action keeps the default from Fault(); one that is sent empty is refused below.
  if (form.count("action")) f.action = form_value(form, "action");
  f.path = form_value(form, "path");
  f.user = form_value(form, "user");
  if (f.action.empty()) {
    err = "empty action";
    return false;
  }
  // A count of -1 is allowed and never runs down, because take() only decrements counts above
  // zero.
  if (form.count("count") && !number(form, "count", -1, 1000000000, f.count, err)) return false;
  if (f.count == 0) {
    err = "count 0 arms nothing";
    return false;
  }
  if (form.count("delay") && !number(form, "delay", 0, 600000, f.delay_ms, err)) return false;

  // Exactly one form besides the delay.
  int forms = 0;
  if (form.count("status")) {
    int64_t s;
    if (!number(form, "status", 100, 599, s, err)) return false;
    f.kind = kStatus;
    f.status = static_cast<int>(s);
    ++forms;
  }
  // Builds a complete reply with HTTP status 200: json=denied alone gives
  // {"status":"denied","message":"Emulated failure"}.
  if (form.count("json")) {
    std::string message = form.count("message") ? form_value(form, "message") : "Emulated failure";
    nlohmann::ordered_json j;
    j["status"] = form_value(form, "json");
    j["message"] = message;
    f.kind = kStatus;
    f.status = 200;
    f.body = j.dump();
    f.type = "application/json";
    ++forms;
  }
  // Next to status the body only fills in that reply and is not counted as another form, so
  // status=503 with body=x is one fault. On its own it implies status 200.
  if (form.count("body") && !form.count("json")) {
    if (!form.count("status")) {
      f.kind = kStatus;
      f.status = 200;
      ++forms;
    }
    f.body = form_value(form, "body");
    f.type = form.count("type") ? form_value(form, "type") : "application/json";
  }
  if (form.count("drop")) {
    f.kind = kDrop;
    ++forms;
  }
  if (form.count("lose")) {
    f.kind = kLose;
    ++forms;
  }
  if (form.count("cut")) {
    if (!number(form, "cut", 0, INT64_MAX, f.cut_after, err)) return false;
    f.kind = kCut;
    ++forms;
  }
  if (form.count("expire")) {
    f.kind = kExpire;
    ++forms;
  }
  if (form.count("rotate")) {
    f.kind = kRotate;
    ++forms;
  }
  if (form.count("redirect")) {
    f.redirect = form_value(form, "redirect");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    bool absolute = f.redirect.rfind("http://", 0) == 0 || f.redirect.rfind("https://", 0) == 0;
    if (f.redirect != "same" && f.redirect != "other" && f.redirect != "auth" && !absolute) {
      err = "redirect must be same, other, auth or an http(s) URL";
      return false;
    }
    f.kind = kRedirect;
    ++forms;
  }
  if (form.count("page")) {
    if (form_value(form, "page") != "login") {
      err = "page must be login";
      return false;
    }
    f.kind = kLoginPage;
    ++forms;
  }
  if (form.count("ignore_range")) {
    f.kind = kIgnoreRange;
    ++forms;
  }
  if (form.count("bytes")) {
    if (!number(form, "bytes", 0, int64_t{1} << 40, f.bytes, err)) return false;
    f.kind = kBytes;
    f.type = form.count("type") ? form_value(form, "type") : "";
    ++forms;
  }
  // Must come after the body block: an empty type here shows that no body set one. status=503
  // alone then gets an error JSON with the message "Emulated HTTP 503".
  if (form.count("status") && f.type.empty()) {
    nlohmann::ordered_json j;
    j["status"] = "error";
    j["message"] = "Emulated HTTP " + std::to_string(f.status);
    f.body = j.dump();
    f.type = "application/json";
  }
  // Each block above overwrites kind, so without this count the last form given would silently
  // win.
  if (forms > 1) {
    err = "give one of status, json, body, drop, lose, cut, expire, rotate, redirect, page, ignore_range, bytes";
    return false;
  }
  // A delay alone is a fault of its own; next to another form it only postpones that one.
  if (forms == 0 && !form.count("delay")) {
    err = "no fault given";
    return false;
  }
  return true;
}

// give_back() also compares this text to recognise a fault, so a change of the wording here
// changes what it treats as equal.
std::string Fault::describe() const {
  std::string d;
  switch (kind) {
    case kDelay: d = "delay=" + std::to_string(delay_ms); break;
    case kStatus: d = "status=" + std::to_string(status); break;
    case kDrop: d = "drop"; break;
    case kCut: d = "cut=" + std::to_string(cut_after); break;
    case kExpire: d = "expire"; break;
    case kRotate: d = "rotate"; break;
    case kRedirect: d = "redirect=" + redirect; break;
    case kLoginPage: d = "page=login"; break;
    case kIgnoreRange: d = "ignore_range"; break;
    case kLose: d = "lose"; break;
    case kBytes: d = "bytes=" + std::to_string(bytes); break;
  }
  // A delay that comes with another kind is added at the end, as in "status=503,delay=200".
  if (kind != kDelay && delay_ms) d += ",delay=" + std::to_string(delay_ms);
  return d;
}

nlohmann::ordered_json Fault::to_json() const {
  nlohmann::ordered_json j;
  j["action"] = action;
  j["path"] = path;
  j["user"] = user;
  j["count"] = count;
  j["fault"] = describe();
  if (kind == kStatus) j["body"] = body;
  return j;
}

void Faults::add(const Fault& f) {
  std::lock_guard<std::mutex> lock(mu_);
  list_.push_back(f);
}

// The oldest entry that fits wins, except that give_back() may put one in front. "*" fits any
// action, and an empty path or user fits any.
bool Faults::take(const std::string& action, const std::string& path, const std::string& user, Fault& out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->action != "*" && it->action != action) continue;
    if (!it->path.empty() && it->path != path) continue;
    if (!it->user.empty() && it->user != user) continue;
    out = *it;
    // With a count of 2 the first take leaves 1 and the second removes the entry. erase()
    // invalidates the iterator, so the loop must not go on after it.
    if (it->count > 0 && --it->count == 0) list_.erase(it);
    return true;
  }
  return false;
}

void Faults::give_back(const Fault& f) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Fault& armed : list_) {
    if (armed.action == f.action && armed.path == f.path && armed.user == f.user &&
        armed.describe() == f.describe()) {
      // A negative count was not reduced by take(), so there is nothing to add back.
      if (armed.count > 0) ++armed.count;
      return;
    }
  }
  // The last use removed the entry from the list, so it is armed again for one use, at the front,
  // where take() looks first.
  Fault again = f;
  again.count = 1;
  list_.push_front(again);
}

void Faults::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  list_.clear();
}

nlohmann::ordered_json Faults::to_json() {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Fault& f : list_) arr.push_back(f.to_json());
  return arr;
}

void Journal::add(JournalEntry e) {
  std::lock_guard<std::mutex> lock(mu_);
  // The number is given under the lock, so the order of the entries and of their numbers agree.
  entries_.emplace_back(++seq_, std::move(e));
  // Each call adds one entry, so dropping one is enough to keep the newest kMax.
  if (entries_.size() > kMax) entries_.pop_front();
}

nlohmann::ordered_json Journal::to_json() {
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& [seq, e] : entries_) {
    nlohmann::ordered_json j;
    j["seq"] = seq;
    j["action"] = e.action;
    j["path"] = e.path;
    j["status"] = e.status;
    j["reply"] = e.reply;
    j["range"] = e.range;
    j["user"] = e.user;
    j["fault"] = e.fault;
    j["version"] = e.version;
    // A negative items or bytes means there is no value and leaves the key out; a real 0 is still
    // reported.
    if (e.items >= 0) j["items"] = e.items;
    j["elastic"] = e.elastic;
    if (!e.name.empty()) j["name"] = e.name;
    if (!e.token.empty()) j["token"] = e.token;
    if (e.bytes >= 0) j["bytes"] = e.bytes;
    if (!e.detail.empty()) j["detail"] = e.detail;
    arr.push_back(std::move(j));
  }
  return arr;
}

void Journal::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // The sequence counter is not reset: if the last entry was 7, the first one after a clear is 8.
  entries_.clear();
}

}  // namespace portal
