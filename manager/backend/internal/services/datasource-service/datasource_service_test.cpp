/*
 * Checks the base64 helpers directly, then a service built from a real GCM cipher and a repository
 * on a detached extractor. Each field test starts from a bare field whose Value holds either plain
 * text or the stored form, so the other members keep their defaults.
 */
#include "manager/backend/internal/services/datasource-service/datasource_service.hpp"

#include <gtest/gtest.h>

#include "manager/backend/internal/services/datasource-service/base64.hpp"

namespace manager::internal::services::datasource_service {
namespace {

app_models::DatasourceField stored_field(std::string value) {
  app_models::DatasourceField f;
  f.Value = std::move(value);
  return f;
}

TEST(Base64, StandardAlphabetWithPadding) {
  // RFC 4648 test vectors, plus bytes that use "+" and "/".
  struct {
    std::string plain, encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto d = base64_decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(*d, c.plain);
  }
  // Refused in turn: missing padding, short padding, a lone character, a trailing newline, the
  // URL-safe "-", and "Zh==", whose "h" (100001 in binary) sets bits that one decoded byte cannot
  // hold.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zh=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(DatasourceService, FieldValueRoundTrip) {
  std::vector<std::uint8_t> key(24, 3);
  auto cipher = tools::encryption::NewGCMEncryptionService(key);
  ASSERT_TRUE(cipher);
  auto repo = repository::datasource_repo::NewDatasourceRepo(::db_connector::tx::NewDetachedExtractor());
  auto svc = NewService(repo, *cipher);

  app_models::DatasourceField f = stored_field("pa ss");
  auto a = svc->EncryptFieldValue(f);
  auto b = svc->EncryptFieldValue(f);
  ASSERT_TRUE(a && b);
  // Equal text must not give equal stored values, so stored forms cannot be compared to find equal
  // secrets.
  EXPECT_NE(*a, *b);
  // The cipher adds 28 bytes to the 5 of the text: 33 bytes make 11 groups of three, hence 44
  // characters.
  EXPECT_EQ(a->size(), 4u * ((5 + 28 + 2) / 3));
  EXPECT_EQ(*svc->DecryptFieldValue(stored_field(*a)), "pa ss");

  // The same stored value under another key must fail on decryption, not come back as altered
  // text.
  auto other = NewService(repo, *tools::encryption::NewGCMEncryptionService(std::vector<std::uint8_t>(24, 4)));
  auto wrong = other->DecryptFieldValue(stored_field(*a));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what().rfind("datasource_service datasourceService DecryptFieldValue Decrypt failed: "
                                       "encryption gcmEncryptionService Decrypt Open failed",
                                       0),
            0u);
  // "%" lies outside the alphabet, so this fails at decoding, before the cipher is reached.
  auto garbled = svc->DecryptFieldValue(stored_field("%%%"));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message(), "datasource_service datasourceService DecryptFieldValue DecodeString failed");
}

}  // namespace
}  // namespace manager::internal::services::datasource_service
