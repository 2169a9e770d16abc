#include "backend/encoded_reply.h"

#include <malloc.h>

#include <deque>
#include <memory>
#include <utility>

namespace tarnix::backend {

namespace {

// Strings shorter than this are copied rather than adopted: a slice of its own costs more
// than copying a few hundred bytes.
constexpr size_t kAdoptMinBytes = 512;

// After a reply of at least this many adopted bytes has been sent, the process gives its freed
// memory back to the system. Each gRPC thread allocates from its own malloc arena, and an
// arena keeps the pages of a large reply resident after they are freed; without the trim,
// large replies served one after the other on different threads each leave their peak
// resident. The trim costs a walk of the free lists, small beside building such a reply, and
// small replies never pay it.
constexpr size_t kTrimAfterBytes = size_t{4} << 20;

}  // namespace

// The adopted strings of one reply (a deque: adding one never moves the others). gRPC holds
// one reference per slice; the last release, once the transport has sent the reply and the
// reply itself is gone, frees the strings.
struct EncodedReply::Adopted {
  std::deque<std::string> strings;
  size_t bytes = 0;
  ~Adopted() {
    std::deque<std::string>().swap(strings);
#ifdef __GLIBC__
    if (bytes >= kTrimAfterBytes) malloc_trim(0);
#endif
  }
  static void Release(void* p) { delete static_cast<std::shared_ptr<Adopted>*>(p); }
};

size_t EncodedReply::VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

void EncodedReply::AppendVarint(uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  AppendBytes(std::string_view(buf, n));
}

void EncodedReply::AppendLengthDelimitedTag(uint32_t number) {
  AppendVarint((uint64_t{number} << 3) | 2);
}

void EncodedReply::AppendBytes(std::string_view bytes) {
  pending_.append(bytes);
  size_ += bytes.size();
}

void EncodedReply::AdoptBytes(std::string&& bytes) {
  if (bytes.size() < kAdoptMinBytes) {
    AppendBytes(bytes);
    std::string().swap(bytes);
    return;
  }
  Flush();
  size_ += bytes.size();
  if (!adopted_) adopted_ = std::make_shared<Adopted>();
  adopted_->bytes += bytes.size();
  adopted_->strings.push_back(std::move(bytes));
  std::string& s = adopted_->strings.back();
  slices_.emplace_back(s.data(), s.size(), &Adopted::Release,
                       new std::shared_ptr<Adopted>(adopted_));
}

void EncodedReply::Flush() {
  if (pending_.empty()) return;
  slices_.emplace_back(pending_);
  pending_.clear();
}

grpc::ByteBuffer& EncodedReply::Buffer() {
  if (!finished_) {
    Flush();
    std::string().swap(pending_);
    buffer_ = grpc::ByteBuffer(slices_.data(), slices_.size());
    std::vector<grpc::Slice>().swap(slices_);  // the buffer holds its own references
    finished_ = true;
  }
  return buffer_;
}

std::string EncodedReply::ToString() {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!Buffer().Dump(&slices).ok()) return out;
  out.reserve(size_);
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

}  // namespace tarnix::backend
