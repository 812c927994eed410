/*
 * Keeps transfer records and their stop handles in two maps under the same id, and builds remote
 * paths for uploads. Cancelling touches both maps: the record's status changes for lookups, and
 * the shared token is set for whoever holds the handle. The path helpers work on text alone.
 */
#include "transfer/transfer_manager.hpp"

#include <fmt/format.h>

namespace quorvel::core::transfer {

CancelHandle TransferManager::register_transfer(TransferInfo info) {
  // Copied first, since `info` is moved from below while both maps still need the key.
  std::string id = info.id;
  // A replaced record starts over with a fresh handle.
  auto handle = std::make_shared<CancelToken>();
  handles_[id] = handle;
  records_[std::move(id)] = std::move(info);
  return handle;
}

// An unknown id gets a handle but no record, so a later cancel() still reaches its holder.
CancelHandle TransferManager::cancel_handle(const std::string& id) {
  auto& slot = handles_[id];
  if (!slot) slot = std::make_shared<CancelToken>();
  return slot;
}

void TransferManager::cancel(const std::string& id) {
  if (auto it = records_.find(id); it != records_.end()) it->second.status = TransferStatus{TransferStatus::Kind::Cancelled, {}};
  if (auto it = handles_.find(id); it != handles_.end()) it->second->cancel();
}

// Null for an unknown id, otherwise a pointer to the manager's own record.
const TransferInfo* TransferManager::find(const std::string& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

std::string PathPolicy::remote_file_path(std::string_view session_id, std::string_view file_name) {
  const auto cut = file_name.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!base.empty() && space(base.front())) base.remove_prefix(1);
  while (!base.empty() && space(base.back())) base.remove_suffix(1);
  std::string name;
  for (size_t i = 0; i < base.size();) {
    // A kept dot is never followed by another, so one pass removes every "..": "a...b" becomes
    // "a.b".
    if (base.compare(i, 2, "..") == 0) {
      i += 2;
    } else {
      name += base[i++];
    }
  }
  // "." would name the session directory itself.
  if (name.empty() || name == ".") name = "unnamed_file";
  return fmt::format("{}/{}/{}", kUploadRoot, session_id, name);
}

bool in_upload_root(std::string_view remote_path) {
  return remote_path.size() > kUploadRoot.size() && remote_path.starts_with(kUploadRoot) &&
         remote_path[kUploadRoot.size()] == '/';
}

// Replaces the first character unchecked, so "~/a" under "/home/u" gives "/home/u/a"; an empty
// path makes substr throw.
std::string under_home(std::string_view remote_path, std::string_view home) {
  return std::string(home) + std::string(remote_path.substr(1));
}

}  // namespace quorvel::core::transfer
