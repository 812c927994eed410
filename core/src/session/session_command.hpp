#pragma once
// The requests a session actor serves, in tag order (the tag is the variant index).
// A request that expects an answer carries a one-shot reply whose error is a text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "portforward/stop_signal.hpp"
#include "ssh/remote_file_types.hpp"
#include "transfer/cancel_token.hpp"
#include "util/expected.hpp"
#include "util/oneshot.hpp"

namespace quorvel::core::session {

// The remote file records are the SSH layer's; a session hands them on as they are.
using ssh::FileContent;
using ssh::RemoteEntry;

template <class T>
using Reply = util::OneshotSender<util::Expected<T>>;

struct SessionCommand {
  struct Write {
    static constexpr std::size_t tag = 0;
    std::vector<std::uint8_t> data;
  };
  struct Resize {
    static constexpr std::size_t tag = 1;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
  };
  struct Close {
    static constexpr std::size_t tag = 2;
  };
  struct UploadData {
    static constexpr std::size_t tag = 3;
    std::string transfer_id;
    std::vector<std::uint8_t> data;
    std::string remote_path;
    transfer::CancelHandle cancel;  // set by cancel_transfer; may be null
  };
  struct UploadFile {
    static constexpr std::size_t tag = 4;
    std::string transfer_id;
    std::string local_path;
    std::string remote_path;
    transfer::CancelHandle cancel;  // set by cancel_transfer; may be null
  };
  struct CreateForward {
    static constexpr std::size_t tag = 5;
    std::string forward_id;
    std::string remote_host;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    // Ports tried in order when local_port is taken (the fallback policy's later candidates).
    std::vector<std::uint16_t> fallback_ports;
    // Stops the forward's listener and connections (from the forward registry); the
    // actor makes its own when none is given.
    std::shared_ptr<portforward::StopSignal> stop;
  };
  struct DownloadFile {
    static constexpr std::size_t tag = 6;
    std::string transfer_id;
    std::string remote_path;
    std::string local_path;
    transfer::CancelHandle cancel;  // set by cancel_transfer; may be null
  };
  struct SetupRemoteAccess {
    static constexpr std::size_t tag = 7;
    std::uint16_t remote_port = 0;  // asked of the SSH server; 0 lets it choose
    std::uint16_t local_port = 0;   // the relay's loopback port
    std::optional<std::string> token;
    Reply<std::uint32_t> reply;  // the port bound on the remote host
  };
  struct TeardownRemoteAccess {
    static constexpr std::size_t tag = 8;
    std::uint16_t remote_port = 0;
  };
  struct ListDirectory {
    static constexpr std::size_t tag = 9;
    std::string path;
    Reply<std::pair<std::string, std::vector<RemoteEntry>>> reply;  // resolved path, entries
  };
  struct ReadRemoteFile {
    static constexpr std::size_t tag = 10;
    std::uint64_t max_size = 0;
    std::string path;
    Reply<FileContent> reply;
  };
  struct WriteRemoteFile {
    static constexpr std::size_t tag = 11;
    std::string path;
    std::vector<std::uint8_t> content;
    Reply<void> reply;
  };

  using Variant = std::variant<Write, Resize, Close, UploadData, UploadFile, CreateForward, DownloadFile,
                               SetupRemoteAccess, TeardownRemoteAccess, ListDirectory, ReadRemoteFile,
                               WriteRemoteFile>;

  template <class V>
    requires(!std::is_same_v<std::remove_cvref_t<V>, SessionCommand> && std::is_constructible_v<Variant, V &&>)
  SessionCommand(V&& v) : value(std::forward<V>(v)) {}

  std::size_t tag() const noexcept { return value.index(); }

  Variant value;
};

}  // namespace quorvel::core::session
