/*
 * Turns the first fault that fits a request into a delayed, replaced or cut reply. Take picks the
 * fault and counts it, AnswerInstead waits out its delay and may reply on its own, and SendCut
 * serves the two actions that need the cluster's real reply first. The fault list and the waiting
 * have separate mutexes, so a hanging request does not block Add, Take or Clear. Gzip bombs are
 * pieced together from a few compressed parts instead of compressing the whole text.
 */
#include "fleetsim/faults.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include <httplib.h>

#include "fleetsim/response.h"

namespace fleetsim {
namespace {

// The same bombs are asked for again and again; each is made once.
std::shared_ptr<const std::string> BombOf(std::uint64_t n) {
  // The lock is held while a bomb is built, so two requests for the same new size do not both
  // build it.
  static std::mutex mu;
  static std::map<std::uint64_t, std::shared_ptr<const std::string>> made;
  std::lock_guard lock(mu);
  auto& bomb = made[n];
  if (!bomb) bomb = std::make_shared<const std::string>(GzipOfSpaces(n));
  return bomb;
}

}  // namespace

std::string GzipOfSpaces(std::uint64_t n) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Rounds up to whole chunks, at least one: n = 100000 gives 2 chunks, or 131072 spaces, and n =
  // 0 gives 65536.
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (n + kChunk - 1) / kChunk);
  const std::string spaces(kChunk, ' ');
  z_stream z{};
  // 31: a gzip wrapper.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  auto deflate_some = [&](const std::string& in, int flush) {
    // One deflate call has to take the whole input, so the buffer starts at zlib's bound plus some
    // room and then shrinks to what was written.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  // After a full flush the compressor forgets what came before, so every
  // further chunk compresses to the same bytes: the stream is the first
  // chunk (with the header), that repeated, and the end with the trailer
  // of the whole.
  std::string body = deflate_some(spaces, Z_FULL_FLUSH);
  const std::string repeated = chunks > 1 ? deflate_some(spaces, Z_FULL_FLUSH) : std::string();
  std::string end = deflate_some(std::string(), Z_FINISH);
  deflateEnd(&z);
  body.reserve(body.size() + repeated.size() * (chunks - 1) + end.size());
  for (std::uint64_t i = 2; i < chunks; ++i) body += repeated;
  body += repeated;
  const uLong one = crc32(0, reinterpret_cast<const Bytef*>(spaces.data()), kChunk);
  // Every chunk holds the same bytes, so combining one chunk's checksum with itself gives that of
  // the whole text without reading it.
  uLong crc = one;
  for (std::uint64_t i = 1; i < chunks; ++i) crc = crc32_combine(crc, one, kChunk);
  const std::uint64_t size = chunks * kChunk;
  // The compressor saw two chunks at most, so its own trailer covers only those. The last 8 bytes
  // are replaced by the checksum and the uncompressed size, both low byte first: 131072 becomes 00
  // 00 02 00.
  for (int i = 0; i < 4; ++i) {
    end[end.size() - 8 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    end[end.size() - 4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  }
  return body + end;
}

namespace internal {

// The regex is compiled before the lock is taken, and a bad one leaves the list as it was.
platform::Status Faults::Add(Fault f) {
  Active active{std::move(f), nullptr, -1};
  if (!active.fault.path_regex.empty()) {
    auto re = Regex::Compile(active.fault.path_regex);
    if (!re) return std::unexpected(re.error());
    active.regex = std::move(*re);
  }
  // Zero or a negative count keeps -1, which Take never counts down.
  if (active.fault.times > 0) active.remaining = active.fault.times;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(active));
  return {};
}

void Faults::Clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// A used-up fault stays in the list and is passed over: with times 2, the third request falls
// through to the next fault that fits. Empty criteria match anything. The caller gets a copy, so a
// later Clear does not affect it.
std::optional<Fault> Faults::Take(std::string_view cluster, std::string_view method,
                                  std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto& a : faults_) {
    const Fault& f = a.fault;
    if (a.remaining == 0) continue;
    if (!f.cluster.empty() && f.cluster != cluster) continue;
    if (!f.method.empty() && f.method != method) continue;
    if (!path.starts_with(f.path_prefix)) continue;
    if (a.regex && !a.regex->Search(path)) continue;
    if (a.remaining > 0) --a.remaining;
    return f;
  }
  return std::nullopt;
}

bool Faults::AnswerInstead(const Fault& fault, const httplib::Request& req,
                           httplib::Response& res) {
  // The delay applies to every action, so a fault with a delay and no action just slows the
  // cluster's own answer.
  if (fault.delay.count() > 0 && !Sleep(fault.delay)) {
    SetReply(req, res,
             StatusReply(503, "ServiceUnavailable", "fleetsim is stopping", std::string_view{}));
    return true;
  }
  switch (fault.action) {
    case FaultAction::kStatus:
      SetReply(req, res,
               StatusReply(fault.status, ReasonFor(fault.status),
                           fault.message.empty() ? "fleetsim: injected fault" : fault.message,
                           std::string_view{}));
      return true;
    case FaultAction::kGarbage:
      res.status = 200;
      SetBody(res, "<html>\x01\x02 this is not JSON {\"kind\":", "application/json");
      return true;
    case FaultAction::kGzipBomb: {
      // Made once per size: a GiB takes a moment to describe.
      auto body = BombOf(fault.bomb_bytes);
      res.status = 200;
      res.set_header("Content-Encoding", "gzip");
      SetBody(res, std::move(body), "application/json");
      return true;
    }
    case FaultAction::kHang:
      WaitForRelease();
      SetReply(req, res,
               StatusReply(503, "ServiceUnavailable", "fleetsim is stopping", std::string_view{}));
      return true;
    default:
      return false;
  }
}

void Faults::Release() {
  {
    // Set under the mutex, so a waiter cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(release_mu_);
    released_ = true;
  }
  release_cv_.notify_all();
}

bool Faults::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(release_mu_);
  // wait_for returns the predicate's value, true once released, hence the negation.
  return !release_cv_.wait_for(lock, d, [&] { return released_; });
}

void Faults::WaitForRelease() {
  std::unique_lock lock(release_mu_);
  release_cv_.wait(lock, [&] { return released_; });
}

bool SendCut(const Fault& fault, Reply& reply, httplib::Response& res) {
  if (fault.action != FaultAction::kTruncate && fault.action != FaultAction::kClose) return false;
  // The provider runs after this function has returned, so it shares ownership of the body.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  // kClose keeps 0 and sends no body bytes. kTruncate leaves out at least the last byte: of 100
  // bytes, truncate_at 0 sends 50 and truncate_at 500 sends 99.
  size_t cut = 0;
  if (fault.action == FaultAction::kTruncate && !body->empty())
    cut = std::min(fault.truncate_at ? fault.truncate_at : body->size() / 2, body->size() - 1);
  res.status = reply.status;
  // The full size is announced, so the client can tell that the body ended early.
  res.set_content_provider(body->size(), reply.content_type,
                           [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // closes the connection
                             sink.write(body->data() + offset, std::min(length, cut - offset));
                             return true;
                           });
  return true;
}

}  // namespace internal
}  // namespace fleetsim
