#include "services/datashaper/internal/py-script-client/client.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

namespace services::datashaper::py_script_client {

using tools::platform::Error;
using tools::platform::fail;

namespace {

// Writes the high four bits first, so the byte 0x2f gives "2f"; n bytes give 2n characters.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

// A null error becomes the empty text that InitResponse takes as loaded.
std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

class Client final : public Interface {
 public:
  Client(std::shared_ptr<const tools::http_client::Client> http, std::size_t max_answer_bytes)
      : http_(std::move(http)), max_answer_bytes_(max_answer_bytes) {}

  Result<InitResponse> InitScript(const Ctx& ctx, int port, const std::string& secret,
                                  const std::string& code) override {
    auto r = post(ctx, port, "/script/init", secret, nlohmann::json{{"code", code}}.dump());
    if (!r) return fail_wrap(answer_error(r.error()), "py_script_client client InitScript Post failed");
    if (r->status != 200) return fail(fmt::format("init script return status code: {}", r->status));
    // With exceptions off, bad JSON comes back as a discarded value. The object test has to
    // precede value(), which throws on other kinds of JSON value.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
      return fail(
          Error("invalid character in the daemon's answer").wrap("py_script_client client InitScript Post failed"));
    return InitResponse{text_of(j.value("error", nlohmann::json()))};
  }

  Result<std::string> ExecScript(const Ctx& ctx, int port, const std::string& secret,
                                 const std::string& request) override {
    auto r = post(ctx, port, "/script/exec", secret, request);
    if (!r) return fail_wrap(answer_error(r.error()), "py_script_client client ExecScript Post failed");
    if (r->status != 200) return fail(fmt::format("exec script return status code: {}", r->status));
    // Edits the body in place before it is moved out, so the caller gets null errors as ""; a body
    // that fails the check becomes an error.
    if (!ErrorsAsText(r->body))
      return fail(Error("undecodable answer of the daemon").wrap("py_script_client client ExecScript Post failed"));
    return std::move(r->body);
  }

  bool Ping(const Ctx& ctx, int port, const std::string& secret) override {
    // The nonce is new for each ping, so a proof given for an earlier one does not match.
    std::string nonce = RandomToken();
    tools::http_client::Request req;
    req.method = "GET";
    req.url = fmt::format("http://127.0.0.1:{}/ping", port);
    req.headers.set(kNonceHeader, nonce);
    auto r = http_->Do(ctx, std::move(req));
    // A failed connection and any status but 200 both read as "not there"; the cause is dropped.
    if (!r || r->status != 200) return false;
    std::string want = Proof(secret, nonce);
    std::string got(r->headers.get(kProofHeader));
    // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
    // running time does not depend on where the first difference lies.
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }

 private:
  Result<tools::http_client::Response> post(const Ctx& ctx, int port, const char* path, const std::string& secret,
                                            std::string body) {
    tools::http_client::Request req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    req.headers.set("Content-Type", "application/json");
    req.headers.set(kSecretHeader, secret);
    req.body = std::move(body);
    req.max_body_bytes = max_answer_bytes_;
    return http_->Do(ctx, std::move(req));
  }

  // An answer refused for its length says so in the script's terms (the payload stays for the caller).
  static Error answer_error(const Error& e) {
    if (auto big = e.find_shared<tools::http_client::BodyTooLarge>()) {
      return Error(fmt::format("the script's answer is larger than {} bytes", big->limit), big);
    }
    return e;
  }

  static std::unexpected<Error> fail_wrap(const Error& e, const char* context) {
    return std::unexpected(e.wrap(context));
  }

  std::shared_ptr<const tools::http_client::Client> http_;
  std::size_t max_answer_bytes_;
};

}  // namespace

std::string ExecRequest(const std::string& function, const nlohmann::json& args) {
  // The library turns a list of pairs that each start with a string into an object, not an array.
  return nlohmann::json{{"function", function}, {"args", args}}.dump();
}

std::string Proof(const std::string& secret, const std::string& nonce) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The secret's characters are the key as they stand, not decoded from hexadecimal. SHA-256 sets
  // len to 32, so the proof has 64 characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), out, &len);
  return hex(out, len);
}

std::string RandomToken() {
  unsigned char b[32];
  // RAND_bytes returns 1 only on success; throwing keeps an unfilled buffer from becoming a token.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  return hex(b, sizeof b);
}

InterfacePtr NewClient(std::shared_ptr<const tools::http_client::Client> http, std::size_t max_answer_bytes) {
  // Refused here because the calls use http_ without testing it.
  if (!http) throw std::runtime_error("py_script_client NewClient: http client is nil!");
  return std::make_shared<Client>(std::move(http), max_answer_bytes);
}

}  // namespace services::datashaper::py_script_client
