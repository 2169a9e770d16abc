#include "backend/encoded_reply.h"

#include <utility>

namespace tarnix::backend {

namespace {

// Strings shorter than this are copied rather than adopted: a slice of its own costs more
// than copying a few hundred bytes.
constexpr size_t kAdoptMinBytes = 512;

void DeleteString(void* p) { delete static_cast<std::string*>(p); }

}  // namespace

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
  auto* owned = new std::string(std::move(bytes));
  slices_.emplace_back(owned->data(), owned->size(), &DeleteString, owned);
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
