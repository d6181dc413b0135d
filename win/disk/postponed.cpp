#include "postponed.h"

#include <map>
#include <mutex>

#include "log_line.h"

namespace {

std::mutex g_mutex;
std::map<std::string, postponed_op> g_ops;

// Counts the entries of the path's ancestor folders; the caller holds the
// lock. Ancestors are looked up by their own key, shortest first, which is
// also the map's key order.
size_t count_ancestors(const std::string& path) {
  size_t result = 0;
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    auto it = g_ops.find(path.substr(0, slash));
    if (it == g_ops.end()) continue;
    LOG_TRACE("Postponed on error: (%s)[%s/] %s", path.c_str(), it->first.c_str(), it->second.c_str());
    ++pending_count;
    ++result;
  }
  return result;
}

}  // namespace

size_t postponed_ops_count(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (auto it = g_ops.find(path); it != g_ops.end()) {
    LOG_TRACE("Postponed on error: (%s) %s", path.c_str(), it->second.c_str());
    ++pending_count;
    return 1;
  }
  return count_ancestors(path);
}

size_t postponed_parent_ops_count(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return count_ancestors(path);
}

void postponed_op_add(const std::string& path, postponed_op op) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ops[path] = std::move(op);
}

size_t postponed_op_remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ops.erase(path);
}

size_t postponed_op_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_ops.size();
}
