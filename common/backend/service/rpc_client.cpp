/*
 * Sends calls over one socket and hands each reply to the thread waiting for it. call_raw files a
 * slot in pending_ under a fresh id, writes the frame and sleeps on answered_; the reader thread
 * started by the constructor parses replies in read_loop, fills the slot with the same id and
 * wakes the sleepers. m_ guards the slots, pending_ and next_id_, while write_mu_ keeps frames
 * from mixing on the wire. When reading ends, fail_all answers whatever is still pending.
 */
#include "common/backend/service/rpc_client.hpp"
#include "common/backend/service/rpc_server.hpp"

#include <pthread.h>

#include <chrono>

#include "common/backend/service/envelope.hpp"

namespace service {

using tools::platform::Error;
using tools::platform::fail;
using tools::platform::Result;

Result<std::shared_ptr<RpcClient>> RpcClient::dial(std::string_view network, std::string_view address) {
  auto s = net::dial(network, address);
  if (!s) return fail(s.error());
  return std::make_shared<RpcClient>(std::move(*s));
}

Result<std::shared_ptr<RpcClient>> RpcClient::dial(std::string_view network, std::string_view address,
                                                   std::string_view secret, std::chrono::milliseconds hello_timeout) {
  auto c = dial(network, address);
  if (!c || secret.empty()) return c;
  // The hello must be the first call on the connection: the server reads one frame before its call
  // loop and drops the connection if that is not the hello.
  auto ok =
      (*c)->call<std::string>(tools::platform::Ctx().with_timeout(hello_timeout), kHelloMethod, std::string(secret));
  if (!ok) {
    (*c)->close();
    return fail("rpc: handshake refused: " + ok.error().what());
  }
  return c;
}

RpcClient::RpcClient(net::Socket sock) : sock_(std::move(sock)) {
  reader_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "rpc-client");
    try {
      read_loop();
    } catch (const std::exception& e) {  // the calls waiting must not wait for ever
      sock_.shutdown();
      fail_all(std::string("rpc: reader failed: ") + e.what());
    } catch (...) {
      sock_.shutdown();
      fail_all("rpc: reader failed");
    }
  });
}

RpcClient::~RpcClient() {
  close();
  // Nothing the reader runs holds the client, so the last owner is never the reader itself.
  if (reader_.joinable()) reader_.join();
}

void RpcClient::close() {
  // Set before the socket goes down, so that read_loop reports kErrShutdown and not the read error
  // that the shut-down causes.
  closing_.store(true);
  broken_.store(true);
  sock_.shutdown();  // the reader sees the end and fails what is outstanding
}

void RpcClient::fail_all(const std::string& why) {
  std::lock_guard l(m_);
  // Set under m_, where call_raw tests it before filing a slot, so no slot can slip in after
  // pending_ is cleared and wait unanswered.
  broken_.store(true);
  for (auto& [id, slot] : pending_) slot->answer = fail(why);
  pending_.clear();
  answered_.notify_all();
}

void RpcClient::read_loop() {
  std::string why;
  for (;;) {
    auto frame = net::read_frame(sock_.fd());
    if (!frame) {
      why = frame.error().what();
      break;
    }
    if (!*frame) {
      why = "unexpected EOF";
      break;
    }
    const std::string& payload = **frame;
    envelope::Parsed env;
    std::string bad;
    if (!envelope::parse(payload, &env, &bad) || env.kind != envelope::kReply) {
      why = "rpc: bad reply frame: " + (bad.empty() ? std::string("not a reply") : bad);
      break;
    }
    // An error wins over a body. A reply with neither becomes the single byte 0xc0, MessagePack's
    // nil, so the decoder still has a value to read.
    Result<std::string> answer = env.has_error  ? Result<std::string>(fail(env.error))
                                 : env.has_body ? Result<std::string>(std::string(env.body))
                                                : Result<std::string>(std::string(1, static_cast<char>(0xc0)));
    std::lock_guard l(m_);
    auto it = pending_.find(env.id);
    if (it == pending_.end()) continue;  // an answer nobody waits for any more
    it->second->answer = std::move(answer);
    pending_.erase(it);
    answered_.notify_all();
  }
  // After close() the cause is the shut-down itself.
  if (closing_.load()) why = kErrShutdown;
  sock_.shutdown();
  fail_all(why);
}

Result<std::string> RpcClient::call_raw(const tools::platform::Ctx& ctx, std::string_view method,
                                        const std::function<void(msgpack::Writer&)>& write_arg) {
  if (auto e = ctx.err()) return fail(*e);
  auto slot = std::make_shared<Slot>();
  uint64_t id;
  {
    std::lock_guard l(m_);
    if (broken_.load()) return fail(kErrShutdown);
    id = next_id_++;
    // Filed before the frame is written, because the reply may arrive before write_all returns.
    pending_.emplace(id, slot);
  }
  msgpack::Writer w(net::new_frame_buffer());
  envelope::begin_call(w, id, method);
  write_arg(w);
  std::string& frame = w.buffer();
  auto st = net::finish_frame(frame);
  if (st) {
    std::lock_guard l(write_mu_);
    auto deadline = ctx.deadline();
    st = deadline ? net::write_all(sock_.fd(), frame, *deadline) : net::write_all(sock_.fd(), frame);
    // The write may have stopped inside a frame, after which the server could not find the next
    // one; ending the connection makes the reader fail the other calls too.
    if (!st) sock_.shutdown();
  }
  std::unique_lock l(m_);
  if (!st && !slot->answer) {
    // Drop our entry (unless the reader already answered it) and answer the cause.
    pending_.erase(id);
    return fail(st.error());
  }
  while (!slot->answer) {
    // All calls share answered_, so each wake-up tests its own slot. Running out the 24 hours only
    // starts another round.
    ctx.wait_for(l, answered_, std::chrono::hours(24), [&] { return slot->answer.has_value(); });
    if (!slot->answer && ctx.done()) {
      pending_.erase(id);
      return fail(*ctx.err());
    }
  }
  return std::move(*slot->answer);
}

}  // namespace service
