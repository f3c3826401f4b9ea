// Beast's HTTP parser lives here, and the network library in httpserver.cpp:
// both compile slowly, and nothing else of the web face includes them.
#include "httpmessage.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace http = boost::beast::http;

namespace web {

// Keeps Beast's types out of the header, which only declares this struct.
struct RequestReader::Parser {
    http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(const MessageLimits& limits) : parser_(std::make_unique<Parser>()), limits_(limits)
{
    parser_->p.header_limit(static_cast<std::uint32_t>(limits.maxHeader));
    parser_->p.body_limit(limits.maxBody);
}

// Defined here because deleting parser_ needs the complete Parser type.
RequestReader::~RequestReader() = default;

namespace {

int statusFor(const boost::system::error_code& error)
{
    if (error == http::error::header_limit)
        return 431;
    if (error == http::error::body_limit)
        return 413;
    return 400;
}

}  // namespace

// put() may take only part of what it is given, such as the request line alone, so the loop goes
// on with the rest until the request is complete, has failed or needs more bytes. Bytes beyond the
// returned count were not taken, and the caller has to give them again.
std::size_t RequestReader::read(std::string_view bytes)
{
    auto& p = parser_->p;
    std::size_t used = 0;
    while (!complete_ && failure_ == 0) {
        const bool hadHeader = p.is_header_done();
        boost::system::error_code error;
        const std::size_t n = p.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), error);
        used += n;
        if (!hadHeader)
            headerBytes_ += n;  // the request line may be taken on its own
        if (error == http::error::need_more)
            break;
        if (error) {
            failure_ = statusFor(error);
            break;
        }
        if (!hadHeader && p.is_header_done()) {
            // Checked here, before any of the body is taken: this version of
            // the parser applies its own limits only to a header that comes
            // in pieces (one that comes whole may be twice as long), and its
            // body limit not everywhere.
            const auto& fields = p.get();
            // headerBytes_ adds up over several calls, so a header that comes in pieces is
            // measured whole: with the default limit, 8192 bytes pass and 8193 give 431.
            // Transfer-Encoding alone gives 411, but together with Content-Length it gives 400,
            // since the two contradict each other about where the body ends.
            if (headerBytes_ > limits_.maxHeader)
                failure_ = 431;
            else if (fields.count(http::field::transfer_encoding) > 0)
                failure_ = fields.count(http::field::content_length) > 0 ? 400 : 411;
            else if (p.content_length() && *p.content_length() > limits_.maxBody)
                failure_ = 413;
        }
        // A request without a body is done as soon as its header is, but a limit broken above
        // keeps it from counting as complete.
        complete_ = failure_ == 0 && p.is_done();
        // A round that takes nothing and reports no error would repeat forever.
        if (n == 0)
            break;
    }
    return used;
}

bool RequestReader::waitsForContinue() const
{
    const auto& p = parser_->p;
    // HTTP/1.0 has no interim answers, so such a client is never told to continue.
    if (complete_ || failure_ != 0 || !p.is_header_done() || p.get().version() < 11)
        return false;
    const auto expect = p.get()[http::field::expect];
    return expect.size() == 12 && boost::beast::iequals(expect, "100-continue");
}

// Needs complete() to hold, and works once: release() moves the message out of the parser.
Request RequestReader::take(bool& keepAlive, bool& head)
{
    auto& p = parser_->p;
    keepAlive = p.keep_alive();
    http::request<http::string_body> message = p.release();
    Request request;
    head = message.method() == http::verb::head;
    request.method = head ? "GET" : std::string(message.method_string());
    request.target = std::string(message.target());
    request.version = message.version() == 10 ? 10 : 11;
    // Repeated fields are copied one by one in their order, not joined.
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    return request;
}

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool validField(const std::string& name, const std::string& value)
{
    if (name.empty())
        return false;
    for (const char c : name)
        if (!isTokenChar(c))
            return false;
    for (const char c : value) {
        // Where char is signed, a byte such as 0xE9 is -23 and would fall below 0x20; the cast
        // lets non-ASCII text through.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

// Fields that the server writes itself, from how it sends the body.
bool framingField(const std::string& name)
{
    for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection"})
        if (boost::beast::iequals(name, own))
            return true;
    return false;
}

void appendField(std::string& out, const std::string& name, const std::string& value)
{
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

}  // namespace

bool hasBody(int status)
{
    return status >= 200 && status != 204 && status != 304;
}

bool formatHead(const Response& answer, const Headers& everyAnswer, const AnswerHead& head, std::string& out)
{
    // Everything is checked before any text is built, including fields that are left out further
    // down. A line break in a value would otherwise start a field of its own.
    for (const Headers* fields : {&answer.headers, &everyAnswer})
        for (const auto& [name, value] : *fields)
            if (!validField(name, value))
                return false;
    // The status line takes exactly three digits.
    if (answer.status < 100 || answer.status > 999)
        return false;

    std::string text = head.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    text += std::to_string(answer.status);
    text += ' ';
    text += std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
    text += "\r\n";
    for (const auto& [name, value] : answer.headers)
        if (!framingField(name))
            appendField(text, name, value);
    // The answer's own field wins over the common one, whatever the case of its name.
    for (const auto& [name, value] : everyAnswer)
        if (!framingField(name) && !findHeader(answer.headers, name))
            appendField(text, name, value);
    switch (head.framing) {
    case Framing::Length:
        if (hasBody(answer.status))
            appendField(text, "Content-Length", std::to_string(head.length));
        break;
    case Framing::Chunked:
        appendField(text, "Transfer-Encoding", "chunked");
        break;
    case Framing::Close:
        break;
    }
    // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so the field is written
    // only where the wish differs from the default: version 11 with keepAlive needs none.
    if (head.version == 10 && head.keepAlive)
        appendField(text, "Connection", "keep-alive");
    else if (head.version != 10 && !head.keepAlive)
        appendField(text, "Connection", "close");
    text += "\r\n";
    // out is assigned only here, so a refused answer leaves it untouched.
    out = std::move(text);
    return true;
}

Response statusAnswer(int status)
{
    Response answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    // For 413 the body starts with "413 " and ends in a line feed.
    answer.body = std::to_string(status) + ' ' +
                  std::string(http::obsolete_reason(static_cast<http::status>(status))) + '\n';
    return answer;
}

std::string chunk(std::string_view text)
{
    std::string out;
    // Digits come lowest first and go in at the front: for 26 bytes, 26 % 16 gives 'a', then 1
    // gives '1', so "1a". The out.empty() test makes the loop run once for empty text, which
    // yields the size "0" that ends a chunked body.
    for (std::size_t n = text.size(); out.empty() || n > 0; n /= 16)
        out.insert(out.begin(), "0123456789abcdef"[n % 16]);
    out += "\r\n";
    out += text;
    out += "\r\n";
    return out;
}

}  // namespace web
