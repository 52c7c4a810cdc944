/* stream_channel.cpp - framing and the reader thread (see stream_channel.h). */
#include "process/stream_channel.h"

#include <chrono>
#include <cstring>
#include <random>

#include "process/fault_wire.h"

namespace gauge_process {

// Frames go out on the calling thread, through Send and the stream's WriteFrame, and come in on
// the thread started here, where ReadLoop checks each header and queues the payload for Receive.
// The queue has one mutex: arrived wakes the receiver, drained wakes the reader once there is
// room. The thread holds its own reference to Shared, so it can outlive the channel. The stream
// must be in place before the thread starts, because it reads at once.
StreamChannel::StreamChannel(std::unique_ptr<RawStream> stream) : shared_(std::make_shared<Shared>()) {
  shared_->stream = std::move(stream);
  reader_ = std::thread(ReadLoop, shared_);
}

StreamChannel::~StreamChannel() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Set under the mutex, so a reader about to sleep on drained cannot test the old value and
    // then miss the notify below.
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

// A Read may return fewer bytes than asked. An end partway through gives false too, so a cut-off
// frame counts as the end of the stream.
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
  uint32_t expected = 0;
  for (;;) {
    FrameHeader header{};
    Frame frame;
    std::string damage;
    bool whole = ReadExactly(shared->stream.get(), &header, sizeof header);
    if (whole && header.sequence != expected) {
      damage = "frame " + std::to_string(header.sequence) + " came where frame " + std::to_string(expected) + " was due";
      whole = false;
    } else if (whole && header.size > kMaxPayload) {
      damage = "frame " + std::to_string(expected) + " claims " + std::to_string(header.size) + " bytes, more than any frame holds";
      whole = false;
    }
    if (whole) {
      ++expected;
      frame.type = header.type;
      frame.payload.resize(header.size);
      whole = header.size == 0 || ReadExactly(shared->stream.get(), frame.payload.data(), header.size);
    }
    // A bad header has already given its own reason; an ordinary end leaves damage empty.
    if (!whole && damage.empty()) {
      if (const char* broken = shared->stream->Damage()) damage = broken;
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!whole) {
      // Stored under the same lock as closed, so whoever sees kClosed finds the reason already
      // there.
      shared->damage = std::move(damage);
      shared->closed = true;
      shared->arrived.notify_all();
      return;
    }
    // Reading goes on with the frames dropped, so the other side is not stuck on a full stream.
    if (shared->abandoned) continue;
    shared->queuedBytes += frame.payload.size();
    shared->frames.push_back(std::move(frame));
    shared->arrived.notify_all();
    // The wait follows the push, so the queue can pass the limit by one frame: 5,000 bytes
    // arriving on 1,048,000 are queued, then reading stops until at most 1,048,576 remain.
    shared->drained.wait(lock, [&] { return shared->queuedBytes <= kQueueLimit || shared->abandoned; });
  }
}

bool RawStream::WriteFrame(uint32_t type, const void* body, size_t bodySize) {
  const FrameHeader header{uint32_t(bodySize), type, TakeSequence()};
  /* Small frames go out in one write, so a frame is never split by a crash
   * between its header and its payload more often than it must be. */
  if (bodySize <= 4096) {
    uint8_t buffer[4096 + sizeof header];
    std::memcpy(buffer, &header, sizeof header);
    if (bodySize > 0) std::memcpy(buffer + sizeof header, body, bodySize);
    return WriteAll(buffer, sizeof header + bodySize);
  }
  return WriteAll(&header, sizeof header) && WriteAll(body, bodySize);
}

void RawStream::SendFrameFromCrashHandler(uint32_t type, const void* body, size_t bodySize) {
  const FrameHeader header{uint32_t(bodySize), type, TakeSequence()};
  WriteFromCrashHandler(&header, sizeof header);
  if (bodySize > 0) WriteFromCrashHandler(body, bodySize);
}

void RawStream::SendFromCrashHandler(const void* frames, size_t size) {
  const auto* at = static_cast<const uint8_t*>(frames);
  while (size >= sizeof(FrameHeader)) {
    FrameHeader header;
    std::memcpy(&header, at, sizeof header);
    // Subtracting cannot wrap, as the loop has checked that a header fits; adding to header.size
    // could.
    if (header.size > size - sizeof header) return;
    SendFrameFromCrashHandler(header.type, at + sizeof header, header.size);
    at += sizeof header + header.size;
    size -= sizeof header + header.size;
  }
}

bool StreamChannel::Send(uint32_t type, const void* data, size_t size) {
  /* Counted even when it fails: the other side, told the count, sees the loss. */
  sent_.fetch_add(1);
  // Refused before a sequence number is taken, as a gap would end the channel at the receiver.
  if (size > kMaxPayload) return false;
  // WriteFrame takes the number and writes under this lock, so frames reach the stream in numbered
  // order.
  std::lock_guard<std::mutex> lock(sendMutex_);
  return shared_->stream->WriteFrame(type, data, size);
}

bool StreamChannel::Greet() {
  std::random_device source;
  // Zero is drawn again because AwaitGreeting refuses it.
  do {
    token_ = uint64_t(source()) << 32 ^ uint64_t(source());
  } while (token_ == 0);
  uint8_t bytes[sizeof token_];
  std::memcpy(bytes, &token_, sizeof token_);
  return Send(kGreetingMessage, bytes, sizeof bytes);
}

bool StreamChannel::AwaitGreeting(int timeoutMs) {
  uint32_t type = 0;
  std::vector<uint8_t> payload;
  if (Receive(&type, &payload, timeoutMs) != Status::kMessage || type != kGreetingMessage || payload.size() != sizeof token_)
    return false;
  std::memcpy(&token_, payload.data(), sizeof token_);
  return token_ != 0;
}

std::string StreamChannel::Damage() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->damage;
}

Channel::Status StreamChannel::Receive(uint32_t* type, std::vector<uint8_t>* payload, int timeoutMs) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const auto ready = [this] { return !shared_->frames.empty() || shared_->closed; };
  if (timeoutMs < 0) {
    shared_->arrived.wait(lock, ready);
  } else if (!shared_->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return Status::kTimeout;
  }
  // Frames queued before the end are still handed out; kClosed comes only once none is left.
  if (shared_->frames.empty()) return Status::kClosed;
  Frame& frame = shared_->frames.front();
  *type = frame.type;
  *payload = std::move(frame.payload);
  // Measured on the caller's vector, since the frame's own was moved from.
  shared_->queuedBytes -= payload->size();
  shared_->frames.pop_front();
  shared_->drained.notify_all();
  ++received_;
  return Status::kMessage;
}

}  // namespace gauge_process
