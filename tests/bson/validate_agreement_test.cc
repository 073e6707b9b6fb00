// Validate walks documents with a loop of its own; it must refuse exactly
// what walking every level with libbson's iterator refuses, with the same
// message, except that the inner length of an old-subtype binary is payload
// (MongoDB stores such values; libbson refuses them). The walk below is that
// iterator walk, the reference, reading an old-subtype binary as an ordinary
// one, and every single-byte change and every cut of documents holding each
// BSON type must get the same verdict from both.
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

// bytes is the reference's own copy: an old-subtype binary that stops the
// iterator is turned into subtype 0 in place and its level walked again, so
// that libbson judges it by its outer length alone.
base::Status ReferenceWalk(std::span<uint8_t> bytes, int depth) {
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
    const std::span<uint8_t> mutable_inner =
        bytes.subspan(inner.data() - bytes.data(), inner.size());
    if (auto st = ReferenceWalk(mutable_inner, depth + 1); !st) {
      return base::Errorf("{} (in element {})", st.error(), base::Quote(Key(it)));
    }
  }
  if (it.err_off != 0) {
    const uint32_t value = it.d1;  // where the value starts, once the key is read
    if (value != 0 && bytes[it.type] == BSON_TYPE_BINARY && value + 4 < bytes.size() &&
        bytes[value + 4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
      bytes[value + 4] = BSON_SUBTYPE_BINARY;
      return ReferenceWalk(bytes, depth);
    }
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

  // What MongoDB stores although libbson's iterator or validator refuses it:
  // old-subtype binaries whose inner length is 3 too many, 1 too few and -1,
  // and text that is not UTF-8.
  Doc stored;
  bson_t* st = stored.get();
  const uint8_t too_long[] = {3, 0, 0, 0, 0xff, 0xff};
  const uint8_t too_short[] = {1, 0, 0, 0, 0xff, 0xff};
  const uint8_t minus_one[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // libbson writes the inner length of subtype 2 itself, so these are
  // appended as subtype 0 and their subtype byte is set afterwards.
  BSON_APPEND_BINARY(st, "b1", BSON_SUBTYPE_BINARY, too_long, sizeof too_long);
  BSON_APPEND_BINARY(st, "b2", BSON_SUBTYPE_BINARY, too_short, sizeof too_short);
  BSON_APPEND_BINARY(st, "b3", BSON_SUBTYPE_BINARY, minus_one, sizeof minus_one);
  bson_append_utf8(st, "s", 1, "a\xff\xfe", 3);
  bson_append_code(st, "c", 1, "f\xc3(");
  bson_append_symbol(st, "y", 1, "\xed\xa0\x80", 3);
  add(st);
  for (const char* key : {"b1", "b2", "b3"}) {
    const size_t at = out.back().find(std::string("\x05") + key + std::string(1, '\0'));
    if (at == std::string::npos) {
      ADD_FAILURE() << "no binary " << key;
      continue;
    }
    out.back()[at + 4 + 4] = BSON_SUBTYPE_BINARY_DEPRECATED;  // type, key, length
  }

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
    std::vector<uint8_t> copy(span.begin(), span.end());
    const std::string want = Verdict(ReferenceWalk(copy, 0));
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
