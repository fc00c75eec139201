#include "dyn_error/dyn_error.h"

#include <cstdio>

namespace dyn_error {

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string format_display(const KindText& kind, const Detail& detail) {
    std::string out(kind.display);
    switch (detail.form_) {
        case Detail::Form::None:
            break;
        case Detail::Form::Text:
        case Detail::Form::Shown:
            out += detail.text_;
            break;
        case Detail::Form::Held:
            if (detail.held_) out += detail.display_of_(detail.held_);
            break;
        case Detail::Form::Status:
            out += " (";
            out += http_reason(detail.code_);
            out += "): ";
            out += detail.text_;
            break;
    }
    return out;
}

std::string format_debug(const KindText& kind, const Detail& detail) {
    std::string out(kind.name);
    switch (detail.form_) {
        case Detail::Form::None:
            return out;
        case Detail::Form::Text:
            out += '(';
            out += debug_quote(detail.text_);
            break;
        case Detail::Form::Shown:
            out += '(';
            out += detail.debug_;
            break;
        case Detail::Form::Held:
            out += '(';
            if (detail.held_) out += detail.debug_of_(detail.held_);
            break;
        case Detail::Form::Status:
            out += '(';
            out += std::to_string(detail.code_);
            out += ", ";
            out += debug_quote(detail.text_);
            break;
    }
    out += ')';
    return out;
}

static std::string os_description(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

std::string IoError::display() const {
    if (code_) return os_description(*code_) + " (os error " + std::to_string(*code_) + ")";
    return message_;
}

std::string IoError::debug() const {
    if (code_) {
        return "Os { code: " + std::to_string(*code_) +
               ", message: " + debug_quote(os_description(*code_)) + " }";
    }
    return "Custom { error: " + debug_quote(message_) + " }";
}

}  // namespace dyn_error

namespace dyn_error {

const char* http_reason(unsigned code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "unknown";
    }
}

}  // namespace dyn_error
