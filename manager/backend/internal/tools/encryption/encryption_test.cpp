/*
 * Tests the cipher through its public factory and interface only: round trips, one fixed stored
 * value, damaged input and key lengths. Keys are runs of counting bytes, so each test can rebuild
 * the same key or shift it to get a different one.
 */
#include "manager/backend/internal/tools/encryption/encryption.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace manager::internal::tools::encryption {
namespace {

// key_of(24, 7) gives the bytes 7 to 30.
std::vector<std::uint8_t> key_of(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Takes two digits per byte; an odd last digit is ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::shared_ptr<Service> make(std::size_t n, std::uint8_t first = 0) {
  auto s = NewGCMEncryptionService(key_of(n, first));
  EXPECT_TRUE(s) << s.error().what();
  return *s;
}

TEST(GcmEncryption, RoundTripWithFreshNonces) {
  for (std::size_t n : {16u, 24u, 32u}) {
    auto svc = make(n);
    auto a = svc->Encrypt("secret");
    auto b = svc->Encrypt("secret");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), kNonceSize + 6 + kTagSize);
    // The same text sealed twice must start with different nonces, as reuse under one key breaks
    // GCM.
    EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
    EXPECT_EQ(*svc->Decrypt(*a), "secret");
    EXPECT_EQ(*svc->Decrypt(*b), "secret");
  }
}

TEST(GcmEncryption, ReadsTheStoredLayout) {
  // nonce || cipher text || tag for "secret" under the bytes 0..23, made by another GCM implementation.
  auto svc = make(24);
  // A round trip would still pass if both directions changed their layout together; this fixed
  // value would not.
  auto plain = svc->Decrypt(unhex("6465666768696a6b6c6d6e6f9a0dd80e37db2f768fb67b7a213efdb67d7ac3924925"));
  ASSERT_TRUE(plain) << plain.error().what();
  EXPECT_EQ(*plain, "secret");
}

TEST(GcmEncryption, EmptyValueIs28Bytes) {
  auto svc = make(24);
  auto e = svc->Encrypt("");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 28u);
  auto d = svc->Decrypt(*e);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "");
}

TEST(GcmEncryption, AlteredShortOrForeignValuesFail) {
  auto svc = make(24);
  auto sealed = *svc->Encrypt("password");
  // Flips one bit in each of the 36 bytes (12 nonce, 8 cipher text, 16 tag), so every part proves
  // to be authenticated.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    auto r = svc->Decrypt(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message(), "encryption gcmEncryptionService Decrypt Open failed");
  }
  // Same key length, but bytes 7 to 30 instead of 0 to 23.
  auto other = make(24, 7)->Decrypt(sealed);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "encryption gcmEncryptionService Decrypt Open failed");

  // 11 bytes fail the nonce check; 27 pass it but leave 15, one short of a tag.
  EXPECT_FALSE(svc->Decrypt(std::string(11, 'x')));
  EXPECT_FALSE(svc->Decrypt(sealed.substr(0, 27)));  // nonce, but no room for a tag
}

TEST(GcmEncryption, KeyLengthIsChecked) {
  // Empty, between two valid lengths, and one above the largest.
  for (std::size_t n : {0u, 20u, 33u}) {
    auto s = NewGCMEncryptionService(key_of(n));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().what(),
              "the key argument should be the AES key, either 16, 24, or 32 bytes to select AES-128, AES-192, or "
              "AES-256");
  }
}

}  // namespace
}  // namespace manager::internal::tools::encryption
