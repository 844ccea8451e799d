#pragma once
// A move-only callable: the work of a request owns the request (a body of a gigabyte, a scan with
// an open digest), which std::function, needing copies, cannot hold.

#include <memory>
#include <type_traits>
#include <utility>

namespace quillor {

template <typename Signature> class TUniqueFunction;

template <typename R, typename... Args> class TUniqueFunction<R(Args...)> {
public:
    TUniqueFunction() = default;
    template <typename F,
        typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TUniqueFunction>>>
    TUniqueFunction(F&& f) // NOLINT: converts like std::function
        : m_callable(std::make_unique<TModel<std::decay_t<F>>>(std::forward<F>(f)))
    {
    }

    explicit operator bool() const { return m_callable != nullptr; }
    R operator()(Args... args) { return m_callable->Call(std::forward<Args>(args)...); }

private:
    struct TConcept {
        virtual ~TConcept() = default;
        virtual R Call(Args... args) = 0;
    };
    template <typename F> struct TModel final : TConcept {
        explicit TModel(F&& f)
            : Callable(std::move(f))
        {
        }
        explicit TModel(const F& f)
            : Callable(f)
        {
        }
        R Call(Args... args) override { return Callable(std::forward<Args>(args)...); }
        F Callable;
    };
    std::unique_ptr<TConcept> m_callable;
};

} // namespace quillor
