/* stream_channel.h - a Channel over a byte stream (a socket on Linux, a pair
 * of anonymous pipes on Windows), private to host/process.
 *
 * A reader thread splits the incoming bytes into frames and queues them, so
 * Receive() can wait with a deadline the same way on both platforms, and a
 * busy receiver never stalls the sender for longer than the pipe's buffer
 * lasts. The platform part supplies the raw stream.
 */
#ifndef GAUGE_HOST_PROCESS_STREAM_CHANNEL_H
#define GAUGE_HOST_PROCESS_STREAM_CHANNEL_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "worker_process.h"

namespace gauge_process {

/* Frames waiting to be received hold at most this much before the reader
 * stops reading, so a sender that outruns the receiver is slowed by the
 * pipe instead of growing the receiver's memory. */
inline constexpr size_t kQueueLimit = 1u << 20;

/* One end of the byte stream, owned by the StreamChannel. */
class RawStream {
 public:
  virtual ~RawStream() = default;
  /* Reads up to size bytes, blocking; 0 at the end of the stream or on error. */
  virtual size_t Read(void* data, size_t size) = 0;
  /* Writes all of it; false once the other side is gone. */
  virtual bool WriteAll(const void* data, size_t size) = 0;
  /* Makes a blocked Read return (where the platform can) and refuses further writes. */
  virtual void Shut() = 0;
  /* The descriptor or handle written to, for the crash guard's raw writes. */
  virtual intptr_t NativeWriteHandle() const = 0;
};

class StreamChannel : public Channel {
 public:
  explicit StreamChannel(std::unique_ptr<RawStream> stream);
  ~StreamChannel() override;
  bool Send(uint32_t type, const void* data, size_t size) override;
  using Channel::Send;
  Status Receive(uint32_t* type, std::vector<uint8_t>* payload, int timeoutMs) override;
  intptr_t NativeWriteHandle() const { return shared_->stream->NativeWriteHandle(); }

 private:
  struct Frame {
    uint32_t type;
    std::vector<uint8_t> payload;
  };
  /* Shared with the reader thread, which may outlive the channel when the
   * platform cannot interrupt a blocked read (the thread is then detached). */
  struct Shared {
    std::unique_ptr<RawStream> stream;
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable drained;
    std::deque<Frame> frames;
    size_t queuedBytes = 0;
    bool closed = false;
    bool abandoned = false; /* the channel is gone: the reader only drains the stream */
  };
  static void ReadLoop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::mutex sendMutex_;
  std::thread reader_;
};

}  // namespace gauge_process

#endif
