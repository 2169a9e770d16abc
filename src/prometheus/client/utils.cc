/*
 * Decompresses response bodies, reads the JSON options and starts trace spans. Decode picks a
 * decoder by encoding name; the Brotli and zlib decoders both pull the body through ReadChunk and
 * collect the whole output in one string, so memory use grows with the decoded size. Each call
 * keeps its decoder state locally.
 */
#include "prometheus/client/utils.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/net_error.h"

namespace tarnix::prometheus::client {

namespace {

// Both the size of one body read and the step by which the decoders grow their output.
constexpr size_t kChunk = 32 * 1024;

// Reads the next chunk of the body into `buf`; `eof` is set at the end of the body.
base::Error ReadChunk(httpclient::Body& body, std::string& buf, bool& eof) {
  // The buffer is stretched to full size so that Read can fill it, then cut to the bytes that
  // arrived. Bytes delivered together with the end of the body therefore still reach the decoder.
  buf.resize(kChunk);
  httpclient::ReadResult r = body.Read(buf.data(), buf.size());
  buf.resize(r.n);
  if (!r.err.ok()) {
    if (errors::Is(r.err, base::Eof())) {
      eof = true;
      return {};
    }
    return r.err;
  }
  return {};
}

// Alternates between reading a chunk and draining the decoder until the stream reports success.
// The unique_ptr frees the decoder state on every return path.
base::Result<std::string> DecodeBrotli(httpclient::Body& body) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return errors::New("brotli: out of memory");
  std::string out, in;
  bool eof = false;
  BrotliDecoderResult res = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    if (res == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      // The decoder wants more bytes but the body has ended, so the data is cut short; an empty
      // body also ends here after one read.
      if (eof) return base::UnexpectedEof();
      TARNIX_RETURN_IF_ERROR(ReadChunk(body, in, eof));
    }
    size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    // One input chunk can expand to many output chunks, so the output grows by kChunk per round
    // and is then trimmed to what was written. With 100 bytes written, avail_out is 32668 and the
    // size becomes old + 100.
    do {
      size_t old = out.size();
      out.resize(old + kChunk);
      size_t avail_out = kChunk;
      uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
      res = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out,
                                          nullptr);
      out.resize(old + (kChunk - avail_out));
    } while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    if (res == BROTLI_DECODER_RESULT_ERROR) {
      return errors::Errorf(
          "brotli: %s", std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))));
    }
    if (res == BROTLI_DECODER_RESULT_SUCCESS) return out;
    in.clear();
  }
}

// gzip (window bits 16 + 15) or raw DEFLATE (-15).
base::Result<std::string> DecodeZlib(httpclient::Body& body, bool gzip,
                                     const log::LoggerSharedPtr& logger) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) {
    return errors::New("zlib: initialisation failed");
  }
  std::string out, in;
  bool eof = false;
  // Raw DEFLATE has no header, so its errors are never worded as header errors.
  bool header_read = !gzip;
  base::Error err;
  int rc = Z_OK;
  while (err.ok()) {
    if (zs.avail_in == 0) {
      if (eof) {
        err = base::UnexpectedEof();
        break;
      }
      err = ReadChunk(body, in, eof);
      if (!err.ok()) break;
      zs.next_in = reinterpret_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      // An empty read gives inflate nothing to do; going back to the top either reads again or
      // reports the early end.
      if (in.empty()) continue;
    }
    size_t old = out.size();
    out.resize(old + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = kChunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (kChunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR is left out because it only means that no progress was possible; the loop then
    // fetches more input.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
      std::string what = zs.msg ? zs.msg : "invalid data";
      err = header_read ? errors::Errorf("%s: %s", gzip ? "gzip" : "flate", what)
                        : errors::Errorf("gzip: invalid header: %s", what);
      break;
    }
    if (gzip && zs.total_out > 0) header_read = true;
  }
  // The loop is left only by break or by its condition, never by return, so inflateEnd runs
  // whenever initialisation succeeded. A failed close is logged and does not change the result.
  if (inflateEnd(&zs) != Z_OK && logger) {
    logger->Warn("Failed to close reader body", "err", errors::New("zlib: close failed"));
  }
  if (!err.ok()) return err;
  return out;
}

}  // namespace

base::Result<base::JSON> GetJsonData(const config::DataSourceInstanceSettings& settings) {
  auto j = base::ParseJSON(settings.json_data);
  if (!j.ok()) return errors::Errorf("error unmarshalling JSONData: %w", j.error());
  // JSON null counts as "no options" and gives an empty object instead of an error.
  if (j->is_null()) return base::JSON::object();
  if (!j->is_object()) {
    return errors::Errorf(
        "error unmarshalling JSONData: %w",
        errors::Errorf("json: cannot unmarshal %s into value of type map[string]interface {}",
                       std::string(j->is_array()     ? "array"
                                   : j->is_string()  ? "string"
                                   : j->is_number()  ? "number"
                                   : j->is_boolean() ? "bool"
                                                     : "null")));
  }
  return std::move(j).value();
}

// The names are matched exactly, so "GZIP" or a list such as "gzip, br" ends in the error. The
// logger is used only by the zlib decoder.
base::Result<std::string> Decode(std::string_view encoding, httpclient::Body& body,
                                 const log::LoggerSharedPtr& logger) {
  if (encoding.empty()) return httpclient::ReadAll(body);
  if (encoding == "br") return DecodeBrotli(body);
  if (encoding == "gzip") return DecodeZlib(body, true, logger);
  if (encoding == "deflate") return DecodeZlib(body, false, logger);
  return errors::Errorf("unexpected encoding type %q", std::string(encoding));
}

std::pair<base::Context, EndSpanFunc> StartTrace(const base::Context& ctx,
                                                 const tracing::TracerSharedPtr& tracer,
                                                 std::string_view name,
                                                 tracing::Attributes attributes) {
  if (!tracer) return {ctx, [] {}};
  tracing::StartOptions opts;
  opts.attributes = std::move(attributes);
  auto [child, span] = tracer->Start(ctx, name, opts);
  // The returned function holds its own span handle, so the span can be ended after this call has
  // returned.
  return {child, [span = std::move(span)] {
            if (span) span->End();
          }};
}

}  // namespace tarnix::prometheus::client
