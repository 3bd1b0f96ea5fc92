// Building blocks of element-wise kernels. A kernel handles one innermost run
// of the loop engine: data[0] is the output, data[1..] the inputs, strides[k]
// the byte step of operand k along the run (0 for a broadcast input). An
// element-wise operation is a small functor turned into a kernel by mapRun and
// explicitly instantiated in the operation's own .cc file, so only the files
// that define kernels include the template bodies. For example a negation is
//   struct Negate { template <typename T> T operator()(T x) const { return -x; } };
// and its float32 table entry &mapRun<Negate, float, float>; a binary operation
// lists two input types, and a functor with state (a fill value, bounds) takes
// it from the ctx pointer through a constructor taking const void*.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ketrovan::tavrel::internal {

using RunFn = void (*)(char* const* data, const int64_t* strides, int64_t count, const void* ctx);

// Element loads and stores that tolerate any alignment (caller memory may put
// elements anywhere); they compile to plain moves.
template <typename T>
inline T loadAt(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

template <typename T>
inline void storeAt(char* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

template <typename T>
inline bool isAligned(const char* p) {
  return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
}

// A functor either carries no state or is built from the operation's context
// (a fill value, clamp bounds...).
template <typename Fn>
inline Fn makeFunctor(const void* ctx) {
  if constexpr (std::is_constructible_v<Fn, const void*>) {
    return Fn(ctx);
  } else {
    (void)ctx;
    return Fn{};
  }
}

// Whether operand k of a run steps densely through aligned elements of T.
template <typename T>
inline bool denseOperand(char* const* data, const int64_t* strides, std::size_t k) {
  return strides[k] == int64_t{sizeof(T)} && isAligned<T>(data[k]);
}

// out = fn(in...) over one run. Dense aligned runs take an index loop the
// compiler vectorises, or the functor's own denseLoop when it has one. A dense
// output with one input held still (stride 0: a scalar operand, a row or channel
// broadcast), or with the last two of three held still, takes a loop with those
// values hoisted; a unary run over one repeated value is computed once.
// Anything else steps byte pointers.
template <typename Fn, typename Out, typename... In>
void mapRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  const Fn fn = makeFunctor<Fn>(ctx);
  constexpr std::size_t kInputs = sizeof...(In);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Inputs = std::tuple<In...>;
    const bool denseOut = denseOperand<Out>(data, strides, 0);
    const bool dense =
        denseOut && (denseOperand<std::tuple_element_t<I, Inputs>>(data, strides, I + 1) && ...);
    if (dense) {
      Out* out = reinterpret_cast<Out*>(data[0]);
      if constexpr (requires { Fn::kHasDenseLoop; }) {
        if constexpr (Fn::kHasDenseLoop) {
          Fn::denseLoop(out, reinterpret_cast<const In*>(data[I + 1])..., count);
          return;
        }
      }
      const std::tuple<const In*...> in{reinterpret_cast<const In*>(data[I + 1])...};
      for (int64_t i = 0; i < count; ++i) out[i] = fn(std::get<I>(in)[i]...);
      return;
    }
    if constexpr (kInputs == 1) {
      if (strides[1] == 0) {
        const Out value = fn(loadAt<In...>(data[1]));
        char* p = data[0];
        for (int64_t i = 0; i < count; ++i, p += strides[0]) storeAt<Out>(p, value);
        return;
      }
    } else if constexpr (kInputs == 2) {
      using A = std::tuple_element_t<0, Inputs>;
      using B = std::tuple_element_t<1, Inputs>;
      if (denseOut && strides[2] == 0 && denseOperand<A>(data, strides, 1)) {
        Out* out = reinterpret_cast<Out*>(data[0]);
        const A* a = reinterpret_cast<const A*>(data[1]);
        const B b = loadAt<B>(data[2]);
        for (int64_t i = 0; i < count; ++i) out[i] = fn(a[i], b);
        return;
      }
      if (denseOut && strides[1] == 0 && denseOperand<B>(data, strides, 2)) {
        Out* out = reinterpret_cast<Out*>(data[0]);
        const A a = loadAt<A>(data[1]);
        const B* b = reinterpret_cast<const B*>(data[2]);
        for (int64_t i = 0; i < count; ++i) out[i] = fn(a, b[i]);
        return;
      }
    } else if constexpr (kInputs == 3) {
      // One dense input and two held still (clamp bounds).
      using A = std::tuple_element_t<0, Inputs>;
      using B = std::tuple_element_t<1, Inputs>;
      using C = std::tuple_element_t<2, Inputs>;
      if (denseOut && strides[2] == 0 && strides[3] == 0 && denseOperand<A>(data, strides, 1)) {
        Out* out = reinterpret_cast<Out*>(data[0]);
        const A* a = reinterpret_cast<const A*>(data[1]);
        const B b = loadAt<B>(data[2]);
        const C c = loadAt<C>(data[3]);
        for (int64_t i = 0; i < count; ++i) out[i] = fn(a[i], b, c);
        return;
      }
    }
    char* p[kInputs + 1];
    for (std::size_t k = 0; k <= kInputs; ++k) p[k] = data[k];
    for (int64_t i = 0; i < count; ++i) {
      storeAt<Out>(p[0], fn(loadAt<std::tuple_element_t<I, Inputs>>(p[I + 1])...));
      p[0] += strides[0];
      ((p[I + 1] += strides[I + 1]), ...);
    }
  }(std::index_sequence_for<In...>{});
}

}  // namespace ketrovan::tavrel::internal
