// Constants of the Arrow IPC format (the FlatBuffers schema of Message.fbs, Schema.fbs and
// File.fbs) used by the Arrow writer and reader of this module.
#pragma once

#include <cstdint>

namespace tarnix::data::arrowfmt {

// The array holds seven bytes with its terminating NUL, so writer and reader pass the length 6
// themselves.
inline constexpr char kMagic[] = "ARROW1";
// Stands before a message's length word. The reader also takes messages that begin with the length
// itself.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// The format counts versions from V1 = 0, so V5 is 4.
inline constexpr int16_t kMetadataV5 = 4;

// MessageHeader union.
inline constexpr uint8_t kHeaderSchema = 1;
inline constexpr uint8_t kHeaderRecordBatch = 3;

// Type union.
inline constexpr uint8_t kTypeInt = 2;
inline constexpr uint8_t kTypeFloatingPoint = 3;
inline constexpr uint8_t kTypeBinary = 4;
inline constexpr uint8_t kTypeUtf8 = 5;
inline constexpr uint8_t kTypeBool = 6;
inline constexpr uint8_t kTypeTimestamp = 10;

// Enums.
inline constexpr int16_t kPrecisionSingle = 1;
inline constexpr int16_t kPrecisionDouble = 2;
inline constexpr int16_t kTimeUnitNanosecond = 3;

// Table field ids.
namespace message {
// Ids are slot numbers in declaration order. A union takes two slots, its type and then its value,
// as with kHeaderType and kHeader.
inline constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3;
}
namespace schema {
inline constexpr int kEndianness = 0, kFields = 1, kCustomMetadata = 2;
}
namespace field {
inline constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4,
                     kChildren = 5, kCustomMetadata = 6;
}
namespace keyvalue {
inline constexpr int kKey = 0, kValue = 1;
}
namespace inttype {
inline constexpr int kBitWidth = 0, kIsSigned = 1;
}
namespace floattype {
inline constexpr int kPrecision = 0;
}
namespace timestamp {
inline constexpr int kUnit = 0, kTimezone = 1;
}
namespace recordbatch {
inline constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3;
}
namespace footer {
inline constexpr int kVersion = 0, kSchema = 1, kDictionaries = 2, kRecordBatches = 3;
}

// Structs.
struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct Buffer {
  // Counted from the start of the message body.
  int64_t offset;
  int64_t length;
};
struct Block {
  // Counted from the start of the file.
  int64_t offset;
  // Includes the 8-byte prefix and the padding.
  int32_t meta_data_length;
  // Fills the gap before body_length: 8 + 4 + 4 + 8 = 24 bytes, copied as raw memory.
  int32_t pad;
  int64_t body_length;
};
static_assert(sizeof(Block) == 24);

}  // namespace tarnix::data::arrowfmt
