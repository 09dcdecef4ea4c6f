#pragma once
// Errors as values: a message with an optional chain of causes, and a Result that holds a value or an
// error (an Error unless the module has its own error type). std::expected needs C++23, so this is
// the small subset the program uses.
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune {

struct Error {
    std::string message;
    std::vector<std::string> causes;  // outermost first

    Error() = default;
    explicit Error(std::string msg, std::vector<std::string> chain = {})
        : message(std::move(msg)), causes(std::move(chain)) {}

    // Wraps this error under a new, outer message; the old message becomes the first cause.
    Error context(std::string outer) && {
        std::vector<std::string> chain;
        chain.reserve(causes.size() + 1);
        chain.push_back(std::move(message));
        for (auto& c : causes) chain.push_back(std::move(c));
        return Error(std::move(outer), std::move(chain));
    }
};

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : err_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{};
    bool failed_ = false;
};

}  // namespace kestrune
