// EncodedReply: a reply message already in its protobuf wire form, held as gRPC slices. Small
// pieces (tags, lengths, short fields) are copied into the reply as they come; large byte
// strings (encoded frames) are adopted whole and sent from where they are, so a reply of many
// megabytes is never copied into a second buffer on its way to the transport. The gRPC
// serialization traits below hand the slices to gRPC by reference. When the last reference to
// a large reply's bytes goes (the transport has sent it), the freed memory is handed back to
// the system, so that large replies served on different threads do not each keep their peak.
//
// Thread-safety: a value type; one task builds it, after which it is only read.
#pragma once

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::backend {

class EncodedReply {
 public:
  // Appends a varint (protobuf base-128, least significant group first).
  void AppendVarint(uint64_t v);
  // Appends the key of field `number` with the length-delimited wire type.
  void AppendLengthDelimitedTag(uint32_t number);
  // Appends bytes, copying them.
  void AppendBytes(std::string_view bytes);
  // Appends bytes, taking them over: long strings are sent from their own storage, which is
  // freed once gRPC has sent it; short ones are copied.
  void AdoptBytes(std::string&& bytes);

  // The total length in bytes.
  size_t size() const { return size_; }
  // The whole reply as one byte buffer (sharing the slices). Ends the building.
  grpc::ByteBuffer& Buffer();
  // The whole reply as one string (a copy; for tests and in-process callers).
  std::string ToString();

  // The encoded length of a varint.
  static size_t VarintSize(uint64_t v);

 private:
  struct Adopted;
  void Flush();

  std::shared_ptr<Adopted> adopted_;  // the adopted strings, shared with the slices
  std::string pending_;               // copied bytes not yet made a slice
  std::vector<grpc::Slice> slices_;
  grpc::ByteBuffer buffer_;
  bool finished_ = false;
  size_t size_ = 0;
};

}  // namespace tarnix::backend

namespace grpc {

// Sends an EncodedReply as it is: the byte buffer shares its slices, nothing is copied.
template <>
class SerializationTraits<tarnix::backend::EncodedReply, void> {
 public:
  static Status Serialize(const tarnix::backend::EncodedReply& reply, ByteBuffer* bb,
                          bool* own_buffer) {
    *bb = const_cast<tarnix::backend::EncodedReply&>(reply).Buffer();
    *own_buffer = true;
    return Status::OK;
  }
  static Status Deserialize(ByteBuffer*, tarnix::backend::EncodedReply*) {
    return Status(StatusCode::INTERNAL, "an encoded reply is never received");
  }
};

}  // namespace grpc
