#pragma once
// The registry of transfers (records are kept for the life of the process) and where
// uploads without a named remote directory go.
//
// Thread-safety: none of its own; the supervisor's lock covers it. The cancel handles
// it gives out are thread-safe and reach the session actor with the transfer's command,
// so cancel() stops a running transfer without the actor looking at the registry.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/connection.hpp"
#include "transfer/cancel_token.hpp"

namespace quorvel::core::transfer {

// The failure of a cancelled transfer, in its failure event.
inline constexpr std::string_view kTransferCancelled = "전송이 취소되었습니다";
// Uploads that name no remote directory: one subdirectory per session, under the
// remote user's own home, so no other user of the host can claim the directory first.
// The session's actor resolves the "~" before writing.
inline constexpr std::string_view kUploadRoot = "~/.quorvel/uploads";
inline constexpr std::size_t kUploadChunkSize = 65536;

// How a session's connection writes an upload: directories under `private_root` (the
// upload root as resolved on the remote host) are the user's own, and the bytes go in
// kUploadChunkSize writes.
inline ssh::SshConnection::UploadOptions upload_options(std::string private_root = {}) {
  return {std::move(private_root), kUploadChunkSize};
}

// Whether `remote_path` lies under kUploadRoot, and the path with the root's "~" put as
// `home` (an absolute path without a trailing "/").
bool in_upload_root(std::string_view remote_path);
std::string under_home(std::string_view remote_path, std::string_view home);

struct TransferStatus {
  enum class Kind { Pending, Cancelled, Failed };
  Kind kind = Kind::Pending;
  std::string message;  // Failed
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

struct TransferInfo {
  std::string id;
  std::string session_id;
  std::string file_name;
  std::optional<std::string> local_path;
  std::optional<std::string> remote_path;
  TransferStatus status;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
};

class TransferManager {
 public:
  // Stores the record under its id (replacing one with that id) and returns the handle
  // to put into the transfer's command.
  CancelHandle register_transfer(TransferInfo info);
  // The handle of a transfer without a record (a download); the same handle each time.
  CancelHandle cancel_handle(const std::string& id);
  // The record becomes Cancelled and its transfer stops between chunks; an unknown id
  // is ignored.
  void cancel(const std::string& id);

  const TransferInfo* find(const std::string& id) const;

 private:
  std::map<std::string, TransferInfo, std::less<>> records_;
  std::map<std::string, CancelHandle, std::less<>> handles_;
};

struct PathPolicy {
  // "<kUploadRoot>/<session id>/<name>": the name's last component (after "/" or "\"),
  // trimmed, every ".." removed; "unnamed_file" when nothing (or only ".") is left.
  static std::string remote_file_path(std::string_view session_id, std::string_view file_name);
};

}  // namespace quorvel::core::transfer
