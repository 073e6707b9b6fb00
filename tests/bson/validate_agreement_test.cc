// Validate walks documents with a loop of its own; it must refuse exactly
// what walking every level with libbson's iterator refuses, with the same
// message. The walk below is that iterator walk, the reference, and every
// single-byte change and every cut of documents holding each BSON type must
// get the same verdict from both.
#include <bson/bson.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "bson/doc.h"
#include "bson/element.h"
#include "bson/validate.h"

namespace ferrolt::bson {
namespace {

base::Status ReferenceFraming(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) {
    return base::Errorf("invalid BSON: {} bytes is shorter than the smallest document",
                        bytes.size());
  }
  const auto declared = static_cast<int32_t>(uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 |
                                             uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24);
  if (declared < 0 || static_cast<size_t>(declared) != bytes.size()) {
    return base::Errorf("invalid BSON: length prefix {} does not match the {} bytes given",
                        declared, bytes.size());
  }
  if (bytes.back() != 0) return base::Error("invalid BSON: document does not end with a zero byte");
  return base::OkStatus();
}

base::Status ReferenceWalk(std::span<const uint8_t> bytes, int depth) {
  if (depth > 200) return base::Error("invalid BSON: documents nested more than 200 deep");
  if (auto st = ReferenceFraming(bytes); !st) return st;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, bytes.data(), bytes.size())) {
    return base::Error("invalid BSON: document header rejected");
  }
  while (bson_iter_next(&it)) {
    std::span<const uint8_t> inner;
    if (BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it)) {
      inner = Embedded(it);
    } else if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
      uint32_t code_len = 0;
      uint32_t scope_len = 0;
      const uint8_t* scope = nullptr;
      bson_iter_codewscope(&it, &code_len, &scope_len, &scope);
      inner = {scope, scope_len};
    } else {
      continue;
    }
    if (auto st = ReferenceWalk(inner, depth + 1); !st) {
      return base::Errorf("{} (in element {})", st.error(), base::Quote(Key(it)));
    }
  }
  if (it.err_off != 0) {
    return base::Errorf("invalid BSON: corrupt element at offset {}", it.err_off);
  }
  return base::OkStatus();
}

std::string Verdict(const base::Status& st) { return st ? "valid" : st.error().Text(); }

// Documents that hold every BSON type between them, nested in documents,
// arrays and a code-with-scope.
std::vector<std::string> Corpus() {
  std::vector<std::string> out;
  auto add = [&](const bson_t* d) {
    out.emplace_back(reinterpret_cast<const char*>(bson_get_data(d)), d->len);
  };
  Doc scalars;
  bson_t* s = scalars.get();
  BSON_APPEND_DOUBLE(s, "d", 1.5);
  BSON_APPEND_UTF8(s, "s", "text");
  BSON_APPEND_INT32(s, "i", 7);
  BSON_APPEND_INT64(s, "l", 1LL << 40);
  BSON_APPEND_BOOL(s, "t", true);
  BSON_APPEND_DATE_TIME(s, "dt", 1700000000000);
  BSON_APPEND_NULL(s, "n");
  BSON_APPEND_UNDEFINED(s, "u");
  BSON_APPEND_MINKEY(s, "lo");
  BSON_APPEND_MAXKEY(s, "hi");
  BSON_APPEND_TIMESTAMP(s, "ts", 5, 6);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "650000000000000000000001");
  BSON_APPEND_OID(s, "o", &oid);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.25", &dec);
  BSON_APPEND_DECIMAL128(s, "dec", &dec);
  add(s);

  Doc texts;
  bson_t* t = texts.get();
  const uint8_t bin[] = {1, 2, 3};
  BSON_APPEND_BINARY(t, "b", BSON_SUBTYPE_BINARY, bin, sizeof bin);
  BSON_APPEND_BINARY(t, "old", BSON_SUBTYPE_BINARY_DEPRECATED, bin, sizeof bin);
  BSON_APPEND_REGEX(t, "re", "^a.c$", "im");
  BSON_APPEND_DBPOINTER(t, "p", "db.coll", &oid);
  BSON_APPEND_CODE(t, "c", "f()");
  BSON_APPEND_SYMBOL(t, "sym", "name");
  add(t);

  Doc nested;
  bson_t* n = nested.get();
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(n, "doc", &child);
  BSON_APPEND_UTF8(&child, "k", "v");
  bson_t grandchild;
  BSON_APPEND_ARRAY_BEGIN(&child, "arr", &grandchild);
  BSON_APPEND_INT32(&grandchild, "0", 1);
  BSON_APPEND_UTF8(&grandchild, "1", "two");
  bson_append_array_end(&child, &grandchild);
  bson_append_document_end(n, &child);
  Doc scope;
  BSON_APPEND_INT32(scope.get(), "x", 1);
  BSON_APPEND_CODE_WITH_SCOPE(n, "cws", "return x;", scope.get());
  BSON_APPEND_DOCUMENT(n, "empty", Doc().get());
  add(n);
  return out;
}

TEST(ValidateAgreementTest, EveryByteChangeAndCutGetsTheReferenceVerdict) {
  const std::vector<std::string> corpus = Corpus();
  int refused = 0;
  int checked = 0;
  auto check = [&](const std::string& bytes, const std::string& what) {
    const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size());
    const std::string want = Verdict(ReferenceWalk(span, 0));
    const std::string got = Verdict(Validate(span));
    ++checked;
    if (want != "valid") ++refused;
    if (got != want) ADD_FAILURE() << what << ": want " << want << ", got " << got;
  };
  for (size_t d = 0; d < corpus.size(); ++d) {
    const std::string& doc = corpus[d];
    check(doc, fmt::format("document {} unchanged", d));
    for (size_t i = 0; i < doc.size(); ++i) {
      for (int v : {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x0F, 0x13, 0x7F, 0x80, 0xFF}) {
        std::string changed = doc;
        changed[i] = static_cast<char>(v);
        check(changed, fmt::format("document {}, byte {} set to {:#04x}", d, i, v));
        changed[i] = static_cast<char>(doc[i] + 1);
        check(changed, fmt::format("document {}, byte {} plus one", d, i));
      }
      // A cut document with its length prefix and final zero mended, so
      // that the walk, not the framing, meets the cut.
      if (i >= 5) {
        std::string cut = doc.substr(0, i);
        cut.back() = '\0';
        const auto n = static_cast<uint32_t>(cut.size());
        for (int b = 0; b < 4; ++b) cut[b] = static_cast<char>(n >> (8 * b));
        check(cut, fmt::format("document {} cut to {} bytes", d, i));
      }
    }
  }
  // The cases must exercise both verdicts, or agreement proves little.
  EXPECT_GT(refused, checked / 4);
  EXPECT_LT(refused, checked);
}

}  // namespace
}  // namespace ferrolt::bson
