#pragma once
// Runs a cleanup however the scope ends (return, exception); a cleanup that throws is ignored,
// since it already runs on a failure path.

#include <utility>

namespace quillor {

template <typename F> class TFinally {
public:
    explicit TFinally(F f)
        : m_f(std::move(f))
    {
    }
    ~TFinally()
    {
        try {
            m_f();
        } catch (...) {
        }
    }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F m_f;
};

} // namespace quillor
