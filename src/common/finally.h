#pragma once
// Runs a cleanup however the scope ends (return, exception); a cleanup that throws is ignored,
// since it already runs on a failure path.

#include <utility>

namespace quillor {

template <typename F> class Finally {
public:
    explicit Finally(F f)
        : m_f(std::move(f))
    {
    }
    ~Finally()
    {
        try {
            m_f();
        } catch (...) {
        }
    }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F m_f;
};

} // namespace quillor
