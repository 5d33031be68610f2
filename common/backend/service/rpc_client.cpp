#include "common/backend/service/rpc_client.hpp"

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

RpcClient::RpcClient(net::Socket sock) : sock_(std::move(sock)) {
  reader_ = std::thread([this] { read_loop(); });
}

RpcClient::~RpcClient() {
  close();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
}

void RpcClient::close() {
  closing_.store(true);
  broken_.store(true);
  sock_.shutdown();  // the reader sees the end and fails what is outstanding
}

void RpcClient::fail_all(const std::string& why) {
  std::unordered_map<uint64_t, std::promise<Result<std::string>>> pending;
  {
    std::lock_guard l(m_);
    broken_.store(true);
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p.set_value(fail(why));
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
    std::promise<Result<std::string>> p;
    {
      std::lock_guard l(m_);
      auto it = pending_.find(env.id);
      if (it == pending_.end()) continue;  // an answer nobody waits for any more
      p = std::move(it->second);
      pending_.erase(it);
    }
    if (env.has_error) p.set_value(fail(env.error));
    else if (env.has_body) p.set_value(std::string(env.body));
    else p.set_value(std::string(1, static_cast<char>(0xc0)));  // no reply record: every field zero
  }
  // After close() the cause is the shut-down itself.
  if (closing_.load()) why = kErrShutdown;
  sock_.shutdown();
  fail_all(why);
}

Result<std::string> RpcClient::call_raw(std::string_view method,
                                        const std::function<void(msgpack::Writer&)>& write_arg) {
  std::future<Result<std::string>> fut;
  uint64_t id;
  {
    std::lock_guard l(m_);
    if (broken_.load()) return fail(kErrShutdown);
    id = next_id_++;
    fut = pending_[id].get_future();
  }
  msgpack::Writer w(net::new_frame_buffer());
  envelope::begin_call(w, id, method);
  write_arg(w);
  std::string& frame = w.buffer();
  auto st = net::finish_frame(frame);
  if (st) {
    std::lock_guard l(write_mu_);
    st = net::write_all(sock_.fd(), frame);
    if (!st) sock_.shutdown();
  }
  if (!st) {
    // Drop our entry (unless the reader already failed it) and answer the cause.
    std::lock_guard l(m_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      pending_.erase(it);
      return fail(st.error());
    }
  }
  return fut.get();
}

}  // namespace service
