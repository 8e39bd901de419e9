/*
 * Accepts HTTP connections, plain or over TLS, and hands each posted batch of records to the
 * store, answering once the insert has succeeded or failed. An accepted socket becomes a session
 * on its own strand; it reads a header, routes it, reads the body, waits for a pool thread, writes
 * the answer, and then reads the next header or closes. Store calls run on separate thread pools,
 * so the I/O threads stay free. Sessions are kept alive by their pending handlers and listed in
 * the server, which on stop waits until that list is empty. The order is Listen, Start, Stop.
 */
#include "datastore/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "datastore/auth.h"
#include "datastore/fleet.h"
#include "datastore/metrics.h"
#include "datastore/records.h"
#include "datastore/report.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

namespace datastore {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// Bytes read ahead of the parser; more than a header may hold.
constexpr std::size_t kReadBuffer = 64 * 1024;
// A chunked body's first allocation; it doubles from there.
constexpr std::size_t kFirstChunkedBody = 64 * 1024;
// Before a connection is closed after an answer, what the client still sends
// (the rest of a refused body, requests behind it) is read and dropped for a
// moment, so that the client sees the answer rather than a reset.
constexpr std::size_t kLingerBytes = 1 << 20;
// Set once when lingering begins, so it bounds the whole drain and not each read of it.
constexpr std::chrono::seconds kLingerTime{2};
// An answer written after Stop.
constexpr std::chrono::seconds kStopWrite{2};
// The report's pages need their inline style and SVG, nothing else.
constexpr std::string_view kReportPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The request body in one allocation with kBodyPadding readable bytes after
// its end, so the parser reads it where it lies.
class BodyBuffer {
 public:
  // Room for n bytes in all; false when memory is short.
  bool Reserve(std::size_t n) {
    // Without an allocation even n = 0 goes on to make one, so that an empty body too has a valid
    // address with padding behind it.
    if (data_ && n <= capacity_) return true;
    // Capacity counts only n; the padding is extra and is not offered for data. The array is left
    // uninitialised, which spares clearing a large body that is about to be overwritten.
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[n + kBodyPadding]);
    if (!bigger) return false;
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    std::memset(bigger.get() + n, 0, kBodyPadding);
    data_ = std::move(bigger);
    capacity_ = n;
    return true;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  char* end() { return data_.get() + size_; }
  // The caller has already written n bytes at end() and must have kept within capacity(); nothing
  // is checked here.
  void Grew(std::size_t n) { size_ += n; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Frees the memory instead of keeping it for reuse, so a connection waiting for its next request
  // holds no body.
  void Clear() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Keeps of the header only what the server looks at, counts the fields, and
// puts a chunked body straight into the body buffer.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_fields, std::size_t max_body)
      : max_fields_(max_fields), max_body_(max_body) {}

  // Needed before a chunked body is read: until then Append refuses body bytes. The parser keeps
  // only a pointer, so the buffer must stay in place while the parser reads.
  void ReadBodyInto(BodyBuffer& body) { body_ = &body; }

  http::verb verb = http::verb::unknown;
  std::string method, target, authorization, content_encoding, transfer_encoding, expect;
  // The collection headers; a field sent twice is refused.
  std::optional<std::string> run, shard;
  // Only noted here and answered in Route, after the token check; the parse itself goes on.
  bool repeated_origin = false;
  // These tell apart causes that share one error code: a body over the limit and a failed
  // allocation both end the parse with body_limit.
  bool too_many_fields = false, body_too_large = false, out_of_memory = false;

 private:
  void on_request_impl(http::verb v, beast::string_view m, beast::string_view t, int,
                       error_code&) override {
    verb = v;
    method = m;
    target = t;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    // Counts before comparing: with a limit of 100, the 100th field passes and the 101st ends the
    // parse.
    if (++fields_ > max_fields_) {
      too_many_fields = true;
      ec = http::error::header_limit;
      return;
    }
    // Repeated fields are joined as a list, so "gzip" followed by "br" becomes "gzip, br" and
    // later fails the comparison with a single accepted value.
    auto add = [&](std::string& to) {
      if (!to.empty()) to += ", ";
      to += value;
    };
    switch (name) {
      // A second credential makes the request unauthorized, whichever is right.
      case http::field::authorization:
        // The flag, not the string, remembers that a credential was seen, so a third one cannot
        // fill the emptied value again.
        authorization = authorized_once_ ? "" : std::string(value);
        authorized_once_ = true;
        break;
      case http::field::content_encoding:
        add(content_encoding);
        break;
      case http::field::transfer_encoding:
        add(transfer_encoding);
        break;
      case http::field::expect:
        add(expect);
        break;
      default:
        // These names are compared as text, without regard to case. An empty value still sets the
        // optional, so a field sent empty differs from one not sent and counts towards a repeat.
        for (auto [header, to] : {std::pair{kRunIdHeader, &run}, std::pair{kShardHeader, &shard}}) {
          if (!beast::iequals(name_text, header)) continue;
          repeated_origin = repeated_origin || to->has_value();
          to->emplace(value);
        }
        break;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
    return Append(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return Append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Returns how many bytes were taken: all of them, or none together with an error. A refused
  // piece leaves the buffer as it was.
  std::size_t Append(beast::string_view data, error_code& ec) {
    if (body_ == nullptr) {
      ec = http::error::unexpected_body;
      return 0;
    }
    // Written as a subtraction because adding the sizes could overflow. It cannot wrap, since this
    // same check keeps the stored size at or below max_body_.
    if (data.size() > max_body_ - body_->size()) {
      body_too_large = true;
      ec = http::error::body_limit;
      return 0;
    }
    // With 65536 bytes of capacity full and 1000 more arriving, need is 66536 and the doubled
    // capacity 131072, so 131072 is reserved, or max_body_ if that is smaller. Doubling keeps the
    // copying of earlier chunks rare.
    const std::size_t need = body_->size() + data.size();
    if (need > body_->capacity() &&
        !body_->Reserve(std::min(max_body_, std::max(need, 2 * body_->capacity())))) {
      out_of_memory = true;
      ec = http::error::body_limit;
      return 0;
    }
    std::memcpy(body_->end(), data.data(), data.size());
    body_->Grew(data.size());
    return data.size();
  }

  std::size_t max_fields_, max_body_, fields_ = 0;
  bool authorized_once_ = false;
  BodyBuffer* body_ = nullptr;
};

// Request text for the log: printable ASCII, no query (it may hold a
// secret), bounded.
std::string Printable(std::string_view text, std::size_t max) {
  // Without a '?' find gives npos and the whole text stays. The cut comes before the length test,
  // so a long query alone adds no "...".
  text = text.substr(0, text.find('?'));
  std::string out;
  // A space is replaced as well, which keeps the space-separated log line in its columns: "/a b"
  // is logged as "/a?b".
  for (char c : text.substr(0, max)) out += (c > ' ' && c < 0x7f) ? c : '?';
  if (text.size() > max) out += "...";
  return out.empty() ? "-" : out;
}

// The value may be several fields joined, so "gzip, chunked" and "chunked, chunked" both fail.
bool IsChunkedOnly(std::string_view transfer_encoding) {
  return beast::iequals(platform::strings::Trim(transfer_encoding), "chunked");
}

// An absent or empty field counts as identity; a joined "identity, identity" does not.
bool IsIdentity(std::string_view encoding) {
  auto coding = platform::strings::Trim(encoding);
  return coding.empty() || beast::iequals(coding, "identity");
}

// A request the parser could not make sense of, as against one cut short.
bool IsMalformed(error_code ec) {
  // Compares categories, so every error of the HTTP parser counts except the two named below,
  // which mean the connection ended. The limit errors belong to the same category, so callers must
  // look for those first.
  return ec.category() == make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Lets the server list and stop plain and TLS sessions alike, without knowing the stream type.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // From any thread: idle connections end, requests in flight get the grace.
  virtual void Stop() = 0;
};

}  // namespace

struct Server::Impl {
  Impl(const ServeOptions& o, Store& s)
      : options(o),
        store(s),
        acceptor(asio::make_strand(io)),
        store_pool(static_cast<std::size_t>(std::max(1, o.store_threads))),
        probe_pool(1),
        report_pool(1) {
    if (!options.token.empty()) token.emplace(options.token);
    options.token.clear();  // only the digest stays
  }

  void Accept();
  // The page at path under /report; "" when there is none.
  platform::Result<std::string> ReportPage(std::string_view path);
  // False when stopping or when max_connections is reached; the caller then lets go of the
  // session, which closes its socket.
  bool Register(const std::shared_ptr<SessionBase>& session);
  void Unregister(SessionBase* session);
  // The acquire pairs with the release in Stop: whoever sees true here also sees the stop_deadline
  // written before it.
  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  ServeOptions options;
  Store& store;
  std::optional<Token> token;
  Metrics metrics;
  int port = 0;

  // Guards the session list and also the moment of stopping, so that no session can slip in
  // between.
  std::mutex mu;
  std::condition_variable no_sessions;
  // Weak, because a session is owned by its own pending handlers. The entry goes when the
  // session's destructor unregisters it.
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  Clock::time_point stop_deadline;  // set before stopping

  // Declared after what sessions use: destroyed first, with their handlers.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Runs on the acceptor's strand, so a retry cannot overlap with the closing of the acceptor.
  asio::steady_timer accept_retry{acceptor.get_executor()};
  // Keeps io.run() from returning while no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::thread_pool store_pool;
  // A thread apart from the store's, so a health probe does not queue behind batches waiting to be
  // stored.
  asio::thread_pool probe_pool;
  asio::thread_pool report_pool;
  bool started = false;

  // Guards the two fields below. The fleet is shared and const, so a page can be rendered without
  // the lock even after a newer fleet has replaced it.
  std::mutex report_mu;
  Clock::time_point report_at;
  std::shared_ptr<const Fleet> report_fleet;
};

namespace {

// Where a session stands, kept for OnStop, which decides from it whether to close at once, set a
// deadline or leave the session alone. It must be set before the operation it describes is
// started.
enum class Phase { kHeader, kBody, kWaiting, kWriting, kClosing };

// One connection. Its handlers run on the stream's strand, so its fields need no lock; while a
// pool thread works for it, the session waits. Each handler holds a shared pointer, so the session
// is destroyed once no operation is pending.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

 public:
  template <class... Args>
  Session(Server::Impl& server, std::string client, Args&&... args)
      : server_(server),
        options_(server.options),
        stream_(std::forward<Args>(args)...),
        stop_timer_(stream_.get_executor()),
        buffer_(std::max(kReadBuffer, options_.max_header_bytes + 1024)),
        client_(std::move(client)) {}

  // Uses the server, which therefore has to outlive its sessions; Stop ensures that by waiting for
  // the list to empty.
  ~Session() override { server_.Unregister(this); }

  // Called from the acceptor's strand, hence the dispatch to the session's own. The session must
  // already be held by a shared pointer, or shared_from_this throws.
  void Start() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls) {
        // The handshake gets a header timeout of its own; ReadHeader then starts a fresh one. The
        // phase is still kHeader, so a stop during the handshake closes the connection at once.
        self->Lowest().expires_after(self->options_.header_timeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
          if (ec) return self->Close();
          self->ReadHeader();
        });
      } else {
        self->ReadHeader();
      }
    });
  }

  // Posted because the caller is on another thread, while phase_ and the stream belong to the
  // session's strand.
  void Stop() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->OnStop(); });
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }
  std::shared_ptr<Session> Self() { return this->shared_from_this(); }

  void OnStop() {
    switch (phase_) {
      case Phase::kHeader:
        // Nothing of this request is accepted yet.
        Lowest().close();
        break;
      case Phase::kWaiting:
        break;  // answered once stored, then closed
      case Phase::kBody:
      case Phase::kWriting:
      case Phase::kClosing:
        // The stream's own timeout was set for the operation already under way and may lie well
        // beyond the grace, so a second timer cuts it short.
        stop_timer_.expires_at(server_.stop_deadline);
        stop_timer_.async_wait([self = Self()](error_code ec) {
          // If the body was completed within the grace, its batch is now being stored and the
          // connection must live to carry the answer, which gets its own short write limit in
          // Send.
          if (!ec && self->phase_ != Phase::kWaiting) self->Lowest().close();
        });
        break;
    }
  }

  void ReadHeader() {
    if (server_.Stopping()) return Close();
    phase_ = Phase::kHeader;
    // A parser reads a single message, so each request gets a new one. buffer_ is not cleared
    // here, because it may already hold the start of the next request.
    parser_.emplace(options_.max_header_fields, options_.max_body);
    parser_->header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    // The body limit is checked here, after the token. (Boost 1.74 reads
    // boost::none as a limit of nothing.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.Clear();
    unread_body_ = false;
    note_ = Note{};
    // Both the header and the body deadline count from here. On a kept connection the header
    // timeout is thereby also the longest idle time.
    waiting_since_ = Clock::now();
    Lowest().expires_at(waiting_since_ + options_.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(error_code ec) {
    // The logged duration starts when the header is in, so idle time between requests is left out.
    started_ = Clock::now();
    if (ec) {
      // Not a byte of a request arrived, so there is nothing to answer, log or count.
      if (!parser_->got_some() && buffer_.size() == 0) return Close();  // an idle connection
      note_.method = Printable(parser_->method, 16);
      note_.path = Printable(parser_->target, 128);
      unread_body_ = true;
      if (ec == http::error::header_limit)
        return Refuse(431,
                      parser_->too_many_fields
                          ? fmt::format("more than {} header fields", options_.max_header_fields)
                          : fmt::format("the request line and header exceed {} bytes",
                                        options_.max_header_bytes));
      if (IsMalformed(ec)) return Refuse(400, "the request could not be read");
      return Abandon(ec);
    }
    Route();
  }

  // The order matters: the two probes are answered without a token, everything else only after it,
  // and every check that needs just the header comes before the body is read. A refused request
  // therefore costs no body memory.
  void Route() {
    RequestParser& p = *parser_;
    note_.method = Printable(p.method, 16);
    note_.path = Printable(p.target, 128);
    const std::string_view path = std::string_view(p.target).substr(0, p.target.find('?'));
    const auto length = p.content_length();
    // A GET may carry a body too, and nothing here reads it. Answer then closes the connection,
    // since those bytes would otherwise be parsed as the next request.
    unread_body_ = p.chunked() || (length && *length > 0);
    // /livez: the process answers; /healthz: and so does the database.
    if (p.verb == http::verb::get && path == "/livez")
      return Answer(200, "ok\n", "text/plain; charset=utf-8");
    if (p.verb == http::verb::get && path == "/healthz") return Healthz();
    // One challenge per field: a browser reads a field as one challenge, and
    // asks for a password (and sends one given in the URL) only when it is
    // Basic.
    if (server_.token && !server_.token->Allows(p.authorization))
      return Refuse(401, "a valid token is required",
                    {{"WWW-Authenticate", "Basic realm=\"ostrel-datastore\""},
                     {"WWW-Authenticate", "Bearer realm=\"ostrel-datastore\""}});
    if (p.verb == http::verb::get && path == "/metrics")
      return Answer(200, server_.metrics.Render(), "text/plain; version=0.0.4; charset=utf-8");
    if (p.verb == http::verb::get && (path == "/report" || path.starts_with("/report/")))
      return Report(path);
    if (p.verb != http::verb::post)
      return Refuse(405, "only POST is accepted here", {{"Allow", "POST"}});
    if (p.repeated_origin)
      return Refuse(400,
                    fmt::format("{} and {} may be sent once each", kRunIdHeader, kShardHeader));
    auto origin = ParseOrigin(p.run, p.shard);
    if (!origin) return Refuse(400, origin.error().message());
    // Kept in the session until StoreBody moves it into the batch.
    origin_ = std::move(*origin);
    if (!IsIdentity(p.content_encoding))
      return Refuse(415, "the body must not be compressed (no Content-Encoding)");
    if (!p.transfer_encoding.empty() && !IsChunkedOnly(p.transfer_encoding))
      return Refuse(501, "only the chunked transfer coding is accepted");
    // A length equal to the limit is accepted. A chunked body has no length yet; Append applies
    // the same limit as the chunks arrive.
    if (length && *length > options_.max_body)
      return Refuse(413, fmt::format("the body is larger than {} bytes", options_.max_body));
    // Comes after all the header checks, so a client that waits for permission is refused before
    // it sends the body.
    if (!p.expect.empty()) {
      if (!beast::iequals(platform::strings::Trim(p.expect), "100-continue"))
        return Refuse(417, "only \"Expect: 100-continue\" is understood");
      return Continue();
    }
    ReadBody();
  }

  // Measured from the wait for the header, not from the body's start: with a request timeout of 30
  // s and a header that took 4 s, 26 s remain. During a stop the grace shortens it further.
  Clock::time_point BodyDeadline() const {
    auto deadline = waiting_since_ + options_.request_timeout;
    if (server_.Stopping()) deadline = std::min(deadline, server_.stop_deadline);
    return deadline;
  }

  void Continue() {
    // Static because the write only refers to these bytes and they must last until it completes.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    phase_ = Phase::kBody;
    Lowest().expires_at(BodyDeadline());
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](error_code ec, std::size_t) {
                        if (ec) return self->Abandon(ec);
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    Lowest().expires_at(BodyDeadline());
    if (parser_->chunked()) {
      // Reserved before the parser sees the buffer, so that the doubling in Append has a capacity
      // to start from.
      if (!body_.Reserve(std::min(options_.max_body, kFirstChunkedBody)))
        return Refuse(503, "no memory for the body");
      parser_->ReadBodyInto(body_);
      http::async_read(stream_, buffer_, *parser_,
                       [self = Self()](error_code ec, std::size_t) { self->OnChunked(ec); });
      return;
    }
    // With a length the body goes from the socket straight into its buffer,
    // past the parser; only what was read ahead with the header is copied.
    const auto length = static_cast<std::size_t>(parser_->content_length().value_or(0));
    // A request with neither a length nor chunks has length 0; it still gets a buffer and goes on
    // as an empty body.
    if (!body_.Reserve(length)) return Refuse(503, "no memory for the body");
    // For a length of 1000 with 300 bytes read ahead, 300 are copied and 700 come from the socket.
    // With 1500 read ahead, 1000 are copied and the other 500 stay in buffer_ as the next request.
    const std::size_t ahead = std::min(buffer_.size(), length);
    if (ahead != 0) std::memcpy(body_.end(), buffer_.data().data(), ahead);
    body_.Grew(ahead);
    buffer_.consume(ahead);
    ReadRest(length);
  }

  // Asio's async_read would read at most 64 KiB at a time; a read here asks
  // for all that is missing.
  void ReadRest(std::size_t length) {
    // True at once for an empty body or one wholly read ahead. Otherwise each completed read
    // starts the next one from its handler, so the stack does not grow, and all of them share the
    // deadline set in ReadBody.
    if (body_.size() == length) return BodyRead();
    stream_.async_read_some(asio::buffer(body_.end(), length - body_.size()),
                            [self = Self(), length](error_code ec, std::size_t n) {
                              self->body_.Grew(n);
                              if (ec) return self->Abandon(ec);
                              self->ReadRest(length);
                            });
  }

  void OnChunked(error_code ec) {
    if (!ec) return BodyRead();
    // The two flags are looked at first, because their error code would also pass as malformed and
    // be answered with 400.
    if (parser_->body_too_large)
      return Refuse(413, fmt::format("the body is larger than {} bytes", options_.max_body));
    if (parser_->out_of_memory) return Refuse(503, "no memory for the body");
    if (IsMalformed(ec)) return Refuse(400, "the chunked body could not be read");
    Abandon(ec);
  }

  void BodyRead() {
    // The body is now fully consumed, which lets Answer keep the connection open.
    unread_body_ = false;
    server_.metrics.Received(body_.size());
    // Set before the work is posted: a stop that arrives meanwhile must leave the connection alone
    // until the result is back.
    phase_ = Phase::kWaiting;
    asio::post(server_.store_pool, [self = Self()] {
      auto [status, text] = self->StoreBody();
      // Back to the session's strand, where the stream may be used again.
      asio::post(self->stream_.get_executor(), [self, status, text = std::move(text)]() mutable {
        if (status == 200) {
          self->Answer(200, std::move(text), "application/json");
        } else {
          self->Refuse(status, text);
        }
      });
    });
  }

  // On a store thread, while the connection waits; touches only the body and
  // the note, which nothing else touches then.
  std::pair<int, std::string> StoreBody() {
    auto batch = ParseBatch(body_.view(), true);
    if (!batch) return {400, batch.error().message()};
    batch->origin = std::move(origin_);
    note_.table = batch->table.empty() ? "-" : batch->table;
    note_.records = batch->records.size();
    auto stored = server_.store.Insert(*batch);
    // Frees the body before the answer is written. Nothing below may read text that still points
    // into it.
    body_.Clear();
    if (!stored) {
      server_.metrics.StoreError();
      // The cause goes to the log only; the client gets a general message with 503.
      platform::log::Error("storing a batch of {} records for {}: {}", note_.records, note_.table,
                           stored.error().message());
      return {503, "the database could not store the batch"};
    }
    // Reached only after a successful insert, so batches that failed are not counted as stored.
    server_.metrics.Stored(*batch);
    return {200, fmt::format("{{\"stored\":{}}}\n", note_.records)};
  }

  void Healthz() {
    phase_ = Phase::kWaiting;
    asio::post(server_.probe_pool, [self = Self()] {
      auto alive = self->server_.store.Ping();
      if (!alive) platform::log::Error("health probe: {}", alive.error().message());
      asio::post(self->stream_.get_executor(), [self, ok = alive.has_value()] {
        if (ok) return self->Answer(200, "ok\n", "text/plain; charset=utf-8");
        self->Refuse(503, "the database does not answer");
      });
    });
  }

  // GET /report: the fleet page; /report/clusters/PAGE: a cluster's page.
  // Rendered on a thread of its own from a fleet gathered at most
  // report_cache ago.
  void Report(std::string_view path) {
    phase_ = Phase::kWaiting;
    asio::post(server_.report_pool, [self = Self(), path = std::string(path)] {
      auto page = self->server_.ReportPage(path);
      asio::post(self->stream_.get_executor(), [self, page = std::move(page)]() mutable {
        // Two different outcomes: an error means the data could not be gathered, while an empty
        // page means the path names no page.
        if (!page) return self->Refuse(503, "the report could not be made");
        if (page->empty()) return self->Refuse(404, "no such page");
        self->Answer(200, std::move(*page), "text/html; charset=utf-8",
                     {{"Content-Security-Policy", kReportPolicy},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cache-Control", "no-store"}});
      });
    });
  }

  using Headers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Every refusal ends the connection: what the client sends after it is
  // never read as a request.
  void Refuse(int status, std::string_view reason, Headers headers = {}) {
    Send(status, fmt::format("{}\n", reason), "text/plain; charset=utf-8", false, headers);
  }

  void Answer(int status, std::string body, std::string_view content_type, Headers headers = {}) {
    // The connection is kept only if the client wants it, no body bytes are left unread and no
    // stop is under way.
    Send(status, std::move(body), content_type,
         parser_->keep_alive() && !unread_body_ && !server_.Stopping(), headers);
  }

  void Send(int status, std::string body, std::string_view content_type, bool keep_alive,
            Headers headers) {
    // Logged before the write, so the line tells which answer was chosen, not whether it arrived.
    Record(status);
    // A member and not a local, because the write refers to it until it completes.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    response_.set(http::field::content_type, content_type);
    // insert and not set: two fields of one name, such as the two WWW-Authenticate challenges,
    // must both be sent.
    for (const auto& [name, value] : headers) response_.insert(name, value);
    response_.body() = std::move(body);
    response_.keep_alive(keep_alive);
    // Writes the Content-Length from the body, so it has to come after the body is in place.
    response_.prepare_payload();
    phase_ = Phase::kWriting;
    Lowest().expires_after(server_.Stopping() ? kStopWrite : options_.write_timeout);
    http::async_write(stream_, response_, [self = Self(), keep_alive](error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (keep_alive) return self->ReadHeader();
      self->Linger();
    });
  }

  // A request that ends without an answer: the deadline, the stop, or the
  // client gone.
  void Abandon(error_code ec) {
    // The status here is for the log and the metrics alone; no answer is sent. An aborted
    // operation is what a pending read reports when OnStop or the stop timer closes the socket.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      Record(server_.Stopping() ? 503 : 408);
    } else {
      Record(400);
    }
    Close();
  }

  void Linger() {
    phase_ = Phase::kClosing;
    error_code ignored;
    // Ends only the sending side: the client can read the answer to its end while its remaining
    // bytes are still taken in.
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(kLingerTime);
    buffer_.clear();
    Drain(0);
  }

  void Drain(std::size_t drained) {
    // Reads below TLS, since the bytes are dropped without being decrypted. Nothing is committed
    // to the buffer, so each read reuses the same space.
    Lowest().async_read_some(buffer_.prepare(buffer_.max_size()),
                             [self = Self(), drained](error_code ec, std::size_t n) {
                               // Ends when the client closes, at the linger deadline or past
                               // 1048576 bytes, whichever comes first.
                               if (ec || drained + n > kLingerBytes) return self->Close();
                               self->Drain(drained + n);
                             });
  }

  void Close() {
    phase_ = Phase::kClosing;
    // The timer's handler holds the session. Left running, it would keep a closed session alive
    // until the stop deadline, and Stop would wait for it.
    stop_timer_.cancel();
    Lowest().close();
  }

  // Runs once for each request that is logged: from Send when there is an answer, from Abandon
  // when there is none.
  void Record(int status) {
    const auto took = Clock::now() - started_;
    server_.metrics.Request(status, took);
    platform::log::Info("{} {} {} {} records={} status={} duration={}ms", client_, note_.method,
                        note_.path, note_.table, note_.records, status,
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }

  // The dashes keep the columns of the log line in place when a request ends before a value is
  // known.
  struct Note {
    std::string method = "-", path = "-", table = "-";
    std::size_t records = 0;
  };

  Server::Impl& server_;
  const ServeOptions& options_;
  Stream stream_;
  // Declared after stream_, whose executor it is built from.
  asio::steady_timer stop_timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  BodyBuffer body_;
  http::response<http::string_body> response_;
  const std::string client_;
  Note note_;
  Origin origin_;
  Phase phase_ = Phase::kHeader;
  bool unread_body_ = false;
  Clock::time_point waiting_since_, started_;
};

}  // namespace

platform::Result<std::string> Server::Impl::ReportPage(std::string_view path) {
  std::shared_ptr<const Fleet> fleet;
  {
    // Held while gathering, so that callers arriving together would share one fleet instead of
    // each querying the store.
    std::lock_guard lock(report_mu);
    if (!report_fleet || Clock::now() - report_at >= options.report_cache) {
      FleetOptions fleet_options;
      fleet_options.now = std::chrono::system_clock::now();
      fleet_options.stale = options.report_stale;
      auto gathered = GatherFleet(store, fleet_options);
      // On failure the previous fleet and its time stay as they were, so this request fails and
      // the next one tries again.
      if (!gathered) {
        platform::log::Error("report: {}", gathered.error().message());
        return std::unexpected(gathered.error());
      }
      report_fleet = std::make_shared<const Fleet>(std::move(*gathered));
      // Age counts from the end of gathering, so a slow gathering does not use up the cache time.
      report_at = Clock::now();
    }
    fleet = report_fleet;
  }
  // Links relative to where the page is, so that a proxy may move /report.
  if (path == "/report") return RenderFleetPage(*fleet, {"report/clusters/", "", ""});
  // The trailing slash changes what a link is relative to: from /report/ the link "clusters/x"
  // leads to /report/clusters/x, while from /report it takes "report/clusters/x". From a cluster's
  // page "../../report" leads back to /report.
  if (path == "/report/") return RenderFleetPage(*fleet, {"clusters/", "", ""});
  constexpr std::string_view kClusters = "/report/clusters/";
  if (path.starts_with(kClusters)) {
    if (const ClusterFacts* cluster = fleet->Page(path.substr(kClusters.size())))
      return RenderClusterPage(*fleet, *cluster, {"", "", "../../report"});
  }
  // Reached for an unknown cluster or path; the session turns the empty string into a 404.
  return std::string();
}

void Server::Impl::Accept() {
  // Each new socket gets a strand of its own, so sessions run in parallel while each stays in
  // order.
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    // Returning without another Accept is what ends the accept loop.
    if (Stopping() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      platform::log::Error("accepting a connection: {}", ec.message());
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](error_code retry) {
        if (!retry) Accept();
      });
      return;
    }
    error_code ignored;
    // Fails if the client has already gone; the log then shows "-" and the session finds out on
    // its first read.
    const auto peer = socket.remote_endpoint(ignored);
    std::string client = ignored ? "-" : peer.address().to_string();
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<SessionBase> session;
    if (tls) {
      auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          *this, std::move(client), std::move(socket), *tls);
      // If it is not registered, the session is destroyed at the end of this block, which closes
      // the socket without an answer.
      if (Register(s)) s->Start();
    } else {
      auto s =
          std::make_shared<Session<beast::tcp_stream>>(*this, std::move(client), std::move(socket));
      if (Register(s)) s->Start();
    }
    Accept();
  });
}

bool Server::Impl::Register(const std::shared_ptr<SessionBase>& session) {
  std::lock_guard lock(mu);
  // The flag is read under the same lock Stop holds while setting it. A session is therefore
  // either in the list that Stop goes through or refused here.
  if (Stopping() || sessions.size() >= options.max_connections) return false;
  sessions.emplace(session.get(), session);
  return true;
}

// Called from the session's destructor, also for a session that was never registered, in which
// case erase finds nothing.
void Server::Impl::Unregister(SessionBase* session) {
  std::lock_guard lock(mu);
  sessions.erase(session);
  if (sessions.empty()) no_sessions.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  Stop();
}

// Opens and binds the port but accepts nothing yet, so errors of address or certificate come back
// here as a result, before any thread runs.
platform::Result<std::unique_ptr<Server>> Server::Listen(const ServeOptions& options,
                                                         Store& store) {
  auto impl = std::make_unique<Impl>(options, store);
  error_code ec;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    if (options.tls_cert.empty() || options.tls_key.empty())
      return platform::Fail("--tls-cert and --tls-key go together");
    auto& tls = impl->tls.emplace(asio::ssl::context::tls_server);
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first error for the
    // message below.
    if (!ec) tls.use_certificate_chain_file(options.tls_cert, ec);
    if (!ec) tls.use_private_key_file(options.tls_key, asio::ssl::context::pem, ec);
    // Both files can load and still not belong together; this catches that now instead of at the
    // first handshake.
    if (!ec && SSL_CTX_check_private_key(tls.native_handle()) != 1)
      ec = asio::error::invalid_argument;
    if (ec)
      return platform::Failf("cannot use the TLS certificate {} and key {}: {}", options.tls_cert,
                             options.tls_key, ec.message());
  }
  // A literal address is tried first. Anything else is resolved as a name, and only the first
  // address found is listened on.
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) {
    tcp::resolver resolver(impl->io);
    auto found = resolver.resolve(options.host, "", ec);
    if (ec || found.empty())
      return platform::Failf("cannot listen on {}:{}: {}", options.host, options.port,
                             ec ? ec.message() : "no address");
    address = found.begin()->endpoint().address();
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return platform::Failf("cannot listen on {}:{}: {}", options.host, options.port, ec.message());
  // Asked from the socket, because with port 0 the system picks the number.
  impl->port = acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const {
  return impl_->port;
}

void Server::Start() {
  Impl& impl = *impl_;
  // started stays true after Stop, so a stopped server cannot be started again.
  if (impl.started) return;
  impl.started = true;
  impl.work.emplace(impl.io.get_executor());
  asio::post(impl.acceptor.get_executor(), [&impl] { impl.Accept(); });
  for (int i = 0; i < std::max(1, impl.options.io_threads); ++i) {
    impl.threads.emplace_back([&impl] {
      for (;;) {
        // An exception thrown by a handler leaves run(). It is logged and the loop calls run()
        // again, so the thread is not lost and the process not ended.
        try {
          impl.io.run();
          return;
        } catch (const std::exception& e) {
          platform::log::Error("serving: {}", e.what());
        }
      }
    });
  }
}

// Blocks until every session is gone and every thread has ended, so it must not be called from one
// of those threads. A batch already being stored is waited for however long it takes. A second
// call after that returns at once.
void Server::Stop() {
  if (!impl_ || !impl_->started || impl_->threads.empty()) return;
  Impl& impl = *impl_;
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(impl.mu);
    // Written before the flag, so any thread that sees the flag may read the deadline.
    impl.stop_deadline = Clock::now() + impl.options.stop_grace;
    impl.stopping.store(true, std::memory_order_release);
    for (auto& [raw, weak] : impl.sessions) {
      // A session already being destroyed gives no pointer here, yet stays in the list until its
      // destructor has removed it, so the wait below still covers it.
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  // The acceptor belongs to its strand, so it is closed there and not from this thread.
  asio::post(impl.acceptor.get_executor(), [&impl] {
    error_code ignored;
    impl.acceptor.close(ignored);
    impl.accept_retry.cancel();
  });
  for (auto& s : live) s->Stop();
  // These references must go before the wait, or the sessions could not end. It happens outside
  // the lock because the last reference runs the destructor, which takes mu itself.
  live.clear();
  {
    std::unique_lock lock(impl.mu);
    // The I/O threads have to be running still, since they carry the last answers and closes. Only
    // after this may io be stopped.
    impl.no_sessions.wait(lock, [&impl] { return impl.sessions.empty(); });
  }
  impl.work.reset();
  impl.io.stop();
  for (auto& t : impl.threads) t.join();
  impl.threads.clear();
  // Pool work holds a reference to its session, so none is left waiting by now. The joins see to
  // it that no pool thread is still finishing when the members are destroyed.
  impl.store_pool.join();
  impl.probe_pool.join();
  impl.report_pool.join();
}

}  // namespace datastore
