/* stream_channel.cpp - framing and the reader thread (see stream_channel.h). */
#include "process/stream_channel.h"

#include <chrono>
#include <cstring>

#include "process/fault_wire.h"

namespace gauge_process {

// Carries typed messages over a RawStream: a reader thread assembles frames into a queue that
// Receive empties, while Send writes on the caller's thread. The thread holds its own reference to
// Shared, so queue and stream outlive the channel while a read is still blocked. The stream must
// be in place before the thread starts.
StreamChannel::StreamChannel(std::unique_ptr<RawStream> stream) : shared_(std::make_shared<Shared>()) {
  shared_->stream = std::move(stream);
  reader_ = std::thread(ReadLoop, shared_);
}

StreamChannel::~StreamChannel() {
  {
    // Set under the mutex so a reader about to wait on drained cannot miss it.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = true;
    shared_->frames.clear();
    shared_->queuedBytes = 0;
  }
  shared_->drained.notify_all();
  shared_->stream->Shut();
  /* A read that Shut() could not interrupt ends when the other side goes;
   * the thread keeps the stream alive until then. */
  reader_.detach();
}

namespace {

// A read may return fewer bytes than asked, so it repeats until all are there; 0 means the end.
bool ReadExactly(RawStream* stream, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const size_t got = stream->Read(bytes, size);
    if (got == 0) return false;
    bytes += got;
    size -= got;
  }
  return true;
}

}  // namespace

void StreamChannel::ReadLoop(std::shared_ptr<Shared> shared) {
  for (;;) {
    FrameHeader header{};
    Frame frame;
    // The size is checked before the resize, so a corrupt header cannot demand a huge allocation.
    bool whole = ReadExactly(shared->stream.get(), &header, sizeof header) && header.size <= kMaxPayload;
    if (whole) {
      frame.type = header.type;
      frame.payload.resize(header.size);
      whole = header.size == 0 || ReadExactly(shared->stream.get(), frame.payload.data(), header.size);
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!whole) {
      shared->closed = true;
      shared->arrived.notify_all();
      return;
    }
    if (shared->abandoned) continue;
    shared->queuedBytes += frame.payload.size();
    shared->frames.push_back(std::move(frame));
    shared->arrived.notify_all();
    // The frame is queued before this wait, so the queue may pass kQueueLimit by one frame, and a
    // large frame still gets through.
    shared->drained.wait(lock, [&] { return shared->queuedBytes <= kQueueLimit || shared->abandoned; });
  }
}

bool RawStream::WriteFrame(const void* head, size_t headSize, const void* body, size_t bodySize) {
  /* Small frames go out in one write, so a frame is never split by a crash
   * between its header and its payload more often than it must be. */
  if (headSize + bodySize <= 4096 + 8) {
    uint8_t buffer[4096 + 8];
    std::memcpy(buffer, head, headSize);
    // An empty payload may come with a null body, which memcpy must not be given.
    if (bodySize > 0) std::memcpy(buffer + headSize, body, bodySize);
    return WriteAll(buffer, headSize + bodySize);
  }
  return WriteAll(head, headSize) && WriteAll(body, bodySize);
}

bool StreamChannel::Send(uint32_t type, const void* data, size_t size) {
  // Refused here because the other end's ReadLoop would treat such a frame as the end of the
  // stream.
  if (size > kMaxPayload) return false;
  std::lock_guard<std::mutex> lock(sendMutex_);
  const FrameHeader header{static_cast<uint32_t>(size), type};
  return shared_->stream->WriteFrame(&header, sizeof header, data, size);
}

Channel::Status StreamChannel::Receive(uint32_t* type, std::vector<uint8_t>* payload, int timeoutMs) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const auto ready = [this] { return !shared_->frames.empty() || shared_->closed; };
  if (timeoutMs < 0) {
    shared_->arrived.wait(lock, ready);
  } else if (!shared_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return Status::kTimeout;
  }
  // Frames queued before the stream closed are handed out first.
  if (shared_->frames.empty()) return Status::kClosed;
  Frame& frame = shared_->frames.front();
  *type = frame.type;
  *payload = std::move(frame.payload);
  // Counts the moved-to vector, since the frame's own no longer holds the bytes.
  shared_->queuedBytes -= payload->size();
  shared_->frames.pop_front();
  shared_->drained.notify_all();
  return Status::kMessage;
}

}  // namespace gauge_process
