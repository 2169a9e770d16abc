/*
 * Turns recorded entries into one compact JSON text by appending straight to a single string, with
 * no JSON tree in between. Write reserves the estimated length and calls WriteEntry for each entry
 * in order; that writes the fixed members by hand and leaves lists to Pairs and body payloads to
 * BodyText. The entries must be complete, since the utf8 flag and the text length of a body are
 * used here without being worked out again. The release flag travels down to BodyText, which frees
 * a body once its text is written.
 */
#include "backend/harcapture/document.h"

#include <charconv>
#include <chrono>

#include "backend/harcapture/json_text.h"
#include "base/base64.h"

namespace tarnix::backend::harcapture {

namespace {

void Int(std::string& out, int64_t v) { out.append(std::to_string(v)); }

// Uses the shortest decimal form that reads back as the same double, independent of the locale:
// 1.5 ms becomes 1.5. If the conversion reports an error, a 0 keeps the document valid JSON.
void Number(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) {
    out.push_back('0');
    return;
  }
  out.append(buf, end);
}

void Pairs(std::string& out, const std::vector<NameValue>& pairs) {
  out.push_back('[');
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"name\":");
    AppendJSONText(out, pairs[i].name);
    out.append(",\"value\":");
    AppendJSONText(out, pairs[i].value);
    out.push_back('}');
  }
  out.push_back(']');
}

// ,"text":...[,"encoding":"base64"] of a body (nothing when its payload was dropped).
void BodyText(std::string& out, RecordedBody& body, bool dropped, bool release) {
  // The order of the cases matters: a dropped payload gives an empty text even for a withheld or
  // binary body, and a withheld body shows the marker whatever its bytes were.
  if (dropped) {
    out.append(",\"text\":\"\"");
  } else if (body.withheld) {
    out.append(",\"text\":");
    AppendJSONText(out, kRedacted);
  } else if (body.utf8) {
    out.append(",\"text\":");
    if (release) {
      AppendJSONBodyConsuming(out, body.bytes);
    } else {
      AppendJSONBody(out, body.bytes);
    }
  } else {
    out.append(",\"text\":\"");
    out.append(base::Base64StdEncode(body.bytes.ToString()));
    out.append("\",\"encoding\":\"base64\"");
  }
  // Runs for every case above, so bytes that were never written, as with a dropped payload, are
  // freed too.
  if (release) body.bytes.Release();
}

void WriteEntry(std::string& out, Entry& e, bool release) {
  double ms = std::chrono::duration<double, std::milli>(e.time).count();
  out.append("{\"startedDateTime\":");
  AppendJSONText(out, base::FormatRFC3339Nano(e.started));
  out.append(",\"time\":");
  Number(out, ms);

  out.append(",\"request\":{\"method\":");
  AppendJSONText(out, e.method);
  out.append(",\"url\":");
  AppendJSONText(out, e.url);
  out.append(",\"httpVersion\":");
  AppendJSONText(out, e.http_version);
  out.append(",\"headers\":");
  Pairs(out, e.request_headers);
  out.append(",\"queryString\":");
  Pairs(out, e.query_string);
  out.append(",\"cookies\":");
  Pairs(out, e.request_cookies);
  // An empty request body gets no postData member, but its bodySize below is still written as 0.
  if (e.has_request_body && e.request_body.length > 0) {
    out.append(",\"postData\":{\"mimeType\":");
    AppendJSONText(out, e.request_mime_type);
    BodyText(out, e.request_body, e.payload_dropped, release);
    out.push_back('}');
  }
  out.append(",\"bodySize\":");
  // In HAR, -1 means that the size is unknown. A cut body has only its captured part counted, so
  // that count must not pass for the real size.
  Int(out, e.request_body.cut ? -1 : e.request_body.length);
  out.append(",\"headersSize\":-1}");

  out.append(",\"response\":{\"status\":");
  Int(out, e.status);
  out.append(",\"statusText\":");
  AppendJSONText(out, e.status_text);
  out.append(",\"httpVersion\":");
  AppendJSONText(out, e.response_http_version);
  out.append(",\"headers\":");
  Pairs(out, e.response_headers);
  out.append(",\"cookies\":");
  Pairs(out, e.response_cookies);
  out.append(",\"content\":{\"size\":");
  Int(out, e.response_body.length);
  out.append(",\"mimeType\":");
  AppendJSONText(out, e.content_mime_type);
  if (e.has_response) BodyText(out, e.response_body, e.payload_dropped, release);
  out.append("},\"redirectURL\":");
  AppendJSONText(out, e.redirect_url);
  out.append(",\"bodySize\":");
  // Without a response the size is unknown as well, while content.size above still gives the
  // captured length.
  Int(out, !e.has_response || e.response_body.cut ? -1 : e.response_body.length);
  out.append(",\"headersSize\":-1}");

  out.append(",\"cache\":{},\"timings\":{\"send\":0,\"wait\":");
  Number(out, ms);
  out.append(",\"receive\":0}");
  if (!e.comment.empty()) {
    out.append(",\"comment\":");
    AppendJSONText(out, e.comment);
  }
  out.push_back('}');
}

// A close upper estimate of the document length (the body texts are known exactly).
size_t EstimatedLength(const std::vector<EntrySharedPtr>& entries) {
  size_t n = 128;
  for (const auto& e : entries) {
    // The 1024 covers the fixed member names and short values of an entry. The result only sizes
    // the reservation; if it is too low, the string grows as usual.
    n += 1024 + 2 * e->url.size() + e->comment.size();
    for (const auto* list : {&e->request_headers, &e->response_headers, &e->query_string}) {
      // The punctuation of a pair takes 23 characters with its comma, within the 32; the doubled
      // value leaves room for escapes.
      for (const NameValue& p : *list) n += 32 + p.name.size() + 2 * p.value.size();
    }
    if (!e->payload_dropped) {
      // The text length already includes the quotes, and the 32 covers the 28 characters of the
      // text and encoding member names.
      if (e->has_request_body) n += static_cast<size_t>(e->request_body.text_json_length) + 32;
      if (e->has_response) n += static_cast<size_t>(e->response_body.text_json_length) + 32;
    }
  }
  return n;
}

std::string Write(const std::vector<EntrySharedPtr>& entries, bool release) {
  std::string out;
  out.reserve(EstimatedLength(entries));
  out.append(
      "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"orvella-plugin-framework\","
      "\"version\":\"1.0\"},\"entries\":[");
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteEntry(out, *entries[i], release);
  }
  out.append("]}}");
  return out;
}

}  // namespace

std::string WriteDocument(const std::vector<EntrySharedPtr>& entries) {
  return Write(entries, false);
}

// Afterwards the entries still report their body lengths, but the bytes are gone, so a second
// document could not show the same texts.
std::string WriteDocumentReleasing(std::vector<EntrySharedPtr>& entries) {
  return Write(entries, true);
}

}  // namespace tarnix::backend::harcapture
