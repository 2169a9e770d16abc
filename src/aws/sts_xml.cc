/*
 * Reads STS replies with expat and picks out credentials or error details. Parse runs the whole
 * document through the handlers, which record each closed element's path and text in a Collector;
 * Find then looks values up by the end of their path. Elements are recorded as they close, so
 * children come before their parent and the root comes last.
 */
#include "aws/sts_xml.h"

#include <expat.h>

#include <climits>
#include <vector>

namespace tarnix::aws {
namespace {

// Collects the text of elements by their path of local names ("A/B/C").
struct Collector {
  std::vector<std::string> path;
  // One buffer serves all levels and is cleared at every recorded start and end tag. A leaf gets
  // its full text, a parent just what follows its last child: <A>x<B>y</B>z</A> gives "y" for A/B
  // and "z" for A.
  std::string text;
  std::vector<std::pair<std::string, std::string>> values;  // path -> text
  int depth_limit = 64;
  bool too_deep = false;
};

// Expat reports a namespaced element as URI, separator, local name; without a namespace the name
// stands alone and is returned whole.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t sep = n.rfind('\x01');  // namespace separator used below
  if (sep != std::string_view::npos) n.remove_prefix(sep + 1);
  return n;
}

void XMLCALL Start(void* data, const char* name, const char**) {
  auto* c = static_cast<Collector*>(data);
  if (static_cast<int>(c->path.size()) >= c->depth_limit) {
    c->too_deep = true;
    return;
  }
  c->path.emplace_back(LocalName(name));
  c->text.clear();
}

void XMLCALL End(void* data, const char*) {
  auto* c = static_cast<Collector*>(data);
  // An element beyond the depth limit is not pushed, yet its end tag still pops. With 65 nested
  // elements the last end tag finds the path empty; Parse rejects such a document.
  if (c->path.empty()) return;
  std::string joined;
  for (size_t i = 0; i < c->path.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined += c->path[i];
  }
  c->values.emplace_back(std::move(joined), c->text);
  c->text.clear();
  c->path.pop_back();
}

void XMLCALL Text(void* data, const char* s, int len) {
  auto* c = static_cast<Collector*>(data);
  // Expat may deliver one text in several pieces, hence the append. The limit is tested
  // beforehand, so the last piece may exceed it; later pieces are dropped.
  if (c->text.size() < 64 * 1024) c->text.append(s, static_cast<size_t>(len));
}

bool Parse(std::string_view xml, Collector& c, std::string* err) {
  if (xml.size() > INT_MAX) {
    *err = "reply too large";
    return false;
  }
  XML_Parser p = XML_ParserCreateNS(nullptr, '\x01');
  if (p == nullptr) {
    *err = "out of memory";
    return false;
  }
  XML_SetUserData(p, &c);
  XML_SetElementHandler(p, Start, End);
  XML_SetCharacterDataHandler(p, Text);
  // The final argument marks this as the complete input, so a truncated document is an error.
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  if (!ok) *err = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  if (ok && c.too_deep) {
    *err = "document nested too deeply";
    return false;
  }
  return ok;
}

// The value whose path ends with `suffix` (a whole-name suffix).
const std::string* Find(const Collector& c, std::string_view suffix) {
  for (const auto& [path, value] : c.values) {
    // The character before the suffix must be '/': "R/Credentials/AccessKeyId" matches
    // "Credentials/AccessKeyId", "R/MyCredentials/AccessKeyId" does not. The first match wins.
    if (path.size() >= suffix.size() && path.ends_with(suffix) &&
        (path.size() == suffix.size() || path[path.size() - suffix.size() - 1] == '/')) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace

base::Result<Credentials> ParseSTSCredentialsXML(std::string_view xml) {
  Collector c;
  std::string err;
  if (!Parse(xml, c, &err)) {
    return base::Error::New("the reply is not an XML document: " + err);
  }
  // Matching by suffix serves both actions, whose replies wrap Credentials in different elements.
  // The session token has to be present but may be empty.
  const std::string* ak = Find(c, "Credentials/AccessKeyId");
  const std::string* sk = Find(c, "Credentials/SecretAccessKey");
  const std::string* tok = Find(c, "Credentials/SessionToken");
  const std::string* exp = Find(c, "Credentials/Expiration");
  if (ak == nullptr || sk == nullptr || tok == nullptr || exp == nullptr || ak->empty() ||
      sk->empty()) {
    return base::Error::New("the reply holds no credentials");
  }
  auto t = ParseAWSTime(*exp);
  if (!t.ok()) return base::Error::New("the reply's credentials have an invalid expiration");
  Credentials out;
  out.access_key_id = *ak;
  out.secret_access_key = *sk;
  out.session_token = *tok;
  out.expires = *t;
  return out;
}

std::optional<STSErrorReply> ParseSTSErrorXML(std::string_view xml) {
  Collector c;
  std::string err;
  if (!Parse(xml, c, &err)) return std::nullopt;
  // The root closes last, so the final entry's path is the root's name.
  if (c.values.empty() || c.values.back().first != "ErrorResponse") return std::nullopt;
  STSErrorReply r;
  if (auto* v = Find(c, "ErrorResponse/Error/Type")) r.type = *v;
  if (auto* v = Find(c, "ErrorResponse/Error/Code")) r.code = *v;
  if (auto* v = Find(c, "ErrorResponse/Error/Message")) r.message = *v;
  if (auto* v = Find(c, "ErrorResponse/RequestId")) r.request_id = *v;
  // Either a code or a message is enough; fields that were not found stay empty.
  if (r.code.empty() && r.message.empty()) return std::nullopt;
  return r;
}

}  // namespace tarnix::aws
