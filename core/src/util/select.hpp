#pragma once
// Waits for the first of several receives, without losing a value.
//
//   auto r = co_await select(commands, connections, output);   // any mix of receivers
//   switch (r.index()) {
//     case 0: if (auto& c = std::get<0>(r)) handle(*c); else /* commands closed */; break;
//     ...
//   }
//
// Branches are Receiver<T> (result std::optional<T>, nullopt = closed and drained),
// BroadcastReceiver<T> (result BroadcastResult<T>) or a receiver naming its own
// `select_result`, passed by reference, or by pointer
// where nullptr disables the branch (e.g. once it reported closed). The result is a
// std::variant whose index is the branch that fired.
//
// Each round polls the branches with try_recv, starting at a random branch so none is
// starved, and otherwise parks one node on every branch's readiness list and polls
// again once any branch has a value or closed. Waiting never takes a value, so
// cancelling a select (time limit, `||`) loses nothing: a value that arrived meanwhile
// stays in its channel for the next receive.
//
// Thread-safety: as for the receivers it is given; each receiver belongs to the selecting
// task for the duration of the select. The producers may be on any thread.
#include "util/async_wait.hpp"
#include "util/broadcast.hpp"
#include "util/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel::core::util {

namespace detail {

template <class R>
struct SelectBranch;

template <class T>
struct SelectBranch<Receiver<T>> {
  using result = std::optional<T>;
  static std::optional<result> try_take(Receiver<T>& r) {
    auto v = r.try_recv();
    if (v) return std::optional<result>(std::in_place, std::move(*v));
    if (v.error() == TryRecvError::closed) return std::optional<result>(std::in_place, std::nullopt);
    return std::nullopt;
  }
};

template <class T>
struct SelectBranch<BroadcastReceiver<T>> {
  using result = BroadcastResult<T>;
  static std::optional<result> try_take(BroadcastReceiver<T>& r) { return r.try_recv(); }
};

// Any other receiver that names its result and offers try_recv and detail_watch.
template <class R>
  requires requires { typename R::select_result; }
struct SelectBranch<R> {
  using result = typename R::select_result;
  static std::optional<result> try_take(R& r) { return r.try_recv(); }
};

template <class A>
struct SelectArg {
  using type = A;
  static A* ptr(A& a) { return &a; }
};
template <class A>
struct SelectArg<A*> {
  using type = A;
  static A* ptr(A* a) { return a; }
};

std::size_t select_start(std::size_t branches);

}  // namespace detail

template <class... Rs>
using Selected = std::variant<typename detail::SelectBranch<Rs>::result...>;

namespace detail {

template <class... Rs>
struct SelectOps {
  using Ptrs = std::tuple<Rs*...>;
  using Out = std::optional<Selected<Rs...>>;

  template <std::size_t I>
  static bool try_one(Ptrs& rs, Out& out) {
    auto* r = std::get<I>(rs);
    if (!r) return false;
    using R = std::remove_pointer_t<std::tuple_element_t<I, Ptrs>>;
    auto v = SelectBranch<R>::try_take(*r);
    if (!v) return false;
    out.emplace(std::in_place_index<I>, std::move(*v));
    return true;
  }

  template <std::size_t I>
  static bool watch_one(Ptrs& rs, const WaitNodePtr& node) {
    auto* r = std::get<I>(rs);
    return r != nullptr && r->detail_watch(node);
  }

  template <std::size_t... Is>
  static bool try_all(Ptrs& rs, Out& out, std::size_t start, std::index_sequence<Is...>) {
    using Fn = bool (*)(Ptrs&, Out&);
    static constexpr Fn fns[] = {&try_one<Is>...};
    constexpr std::size_t n = sizeof...(Is);
    for (std::size_t k = 0; k < n; ++k) {
      if (fns[(start + k) % n](rs, out)) return true;
    }
    return false;
  }

  template <std::size_t... Is>
  static bool watch_all(Ptrs& rs, const WaitNodePtr& node, std::index_sequence<Is...>) {
    return (watch_one<Is>(rs, node) || ...);
  }
};

template <class... Rs>
boost::asio::awaitable<Selected<Rs...>> select_impl(std::tuple<Rs*...> rs) {
  using Ops = SelectOps<Rs...>;
  constexpr auto idx = std::index_sequence_for<Rs...>{};
  bool any = false;
  std::apply([&any](auto*... r) { any = ((r != nullptr) || ...); }, rs);
  if (!any) throw std::invalid_argument("select: every branch is disabled");
  for (;;) {
    typename Ops::Out out;
    if (Ops::try_all(rs, out, select_start(sizeof...(Rs)), idx)) co_return std::move(*out);
    auto enqueue = [&rs](const WaitNodePtr& node) { return Ops::watch_all(rs, node, std::index_sequence_for<Rs...>{}); };
    co_await park(std::move(enqueue));
  }
}

}  // namespace detail

// The receivers must outlive the select.
template <class... Args>
boost::asio::awaitable<Selected<typename detail::SelectArg<std::remove_cvref_t<Args>>::type...>> select(
    Args&&... branches) {
  static_assert(sizeof...(Args) > 0, "select needs at least one branch");
  return detail::select_impl(
      std::tuple<typename detail::SelectArg<std::remove_cvref_t<Args>>::type*...>(
          detail::SelectArg<std::remove_cvref_t<Args>>::ptr(branches)...));
}

}  // namespace quorvel::core::util
