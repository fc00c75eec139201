#pragma once
// migrate::MError: the error of the migration from the older format.

#include <cstdint>
#include <string>

#include "dyn_error/dyn_error.h"
#include "ravo/json_error.h"

namespace migrate {

class MError {
public:
    enum class Kind {
        Boxed,
        Msg,
        BadValue,
        MissingField,
        MissingData,
        MissingCommand,
        NotFound,
        Crypto,
        JSON,
        Io,
        Api,
        TryAgain,
        NotImplemented
    };

    static MError boxed(dyn_error::Box inner) {
        return MError(Kind::Boxed, 0, {}, std::move(inner));
    }
    static MError msg(std::string t) { return MError(Kind::Msg, 0, std::move(t), {}); }
    static MError bad_value(std::string t) { return MError(Kind::BadValue, 0, std::move(t), {}); }
    static MError missing_field(std::string t) {
        return MError(Kind::MissingField, 0, std::move(t), {});
    }
    static MError missing_data(std::string t) {
        return MError(Kind::MissingData, 0, std::move(t), {});
    }
    static MError missing_command(std::string t) {
        return MError(Kind::MissingCommand, 0, std::move(t), {});
    }
    static MError not_found(std::string t) { return MError(Kind::NotFound, 0, std::move(t), {}); }
    // The older format's cipher error, by its display text.
    static MError crypto(std::string t) { return MError(Kind::Crypto, 0, std::move(t), {}); }
    static MError json(const ravo::JSONError& e) { return MError(Kind::JSON, 0, e.display(), {}); }
    static MError io(const dyn_error::IoError& e) { return MError(Kind::Io, 0, e.display(), {}); }
    static MError api(uint16_t status, std::string t) {
        return MError(Kind::Api, status, std::move(t), {});
    }
    static MError try_again() { return MError(Kind::TryAgain, 0, {}, {}); }
    static MError not_implemented() { return MError(Kind::NotImplemented, 0, {}, {}); }

    MError(MError&&) noexcept = default;
    MError& operator=(MError&&) noexcept = default;

    Kind kind() const { return kind_; }
    uint16_t status() const { return status_; }
    std::string display() const;
    std::string debug() const;

private:
    MError(Kind kind, uint16_t status, std::string text, dyn_error::Box inner)
        : kind_(kind), status_(status), text_(std::move(text)), inner_(std::move(inner)) {}
    Kind kind_;
    uint16_t status_;
    std::string text_;
    dyn_error::Box inner_;
};

}  // namespace migrate
