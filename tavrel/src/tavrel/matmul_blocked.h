// The body of the register-tiled matrix product, included by one source file
// per instruction set (each compiled with its own target flags and its own
// vector width, so no instantiation is shared between them).
//
// Loop structure: K is cut into blocks of kKc; inside a block, column panels of
// NR columns of B are packed k-major, rows are taken MR at a time (packed
// k-major too), and a micro-kernel keeps the MR x NR tile of R in registers
// while it walks the block's k in increasing order. The first block starts each
// tile from its k = 0 product; later blocks reload the tile from R and go on
// adding, so every element of R still sums its products in increasing k.
// Products and sums are separate operations (the library is built with
// -ffp-contract=off and without FMA), which keeps the bits of the plain loop.
// Tiles at the right and bottom edges are computed on zero-padded panels into
// a scratch tile and only their valid part is copied to R.
//
// Everything here has internal linkage and no standard-library template is
// instantiated, so no function compiled with one file's target flags can be
// picked by the linker for another file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tavrel/matmul_kernel.h"

namespace ketrovan::tavrel::internal {
namespace {

inline int64_t smaller(int64_t a, int64_t b) { return a < b ? a : b; }

// A malloc'd array released on scope exit (null when the allocation failed).
template <typename T>
struct Scratch {
  explicit Scratch(int64_t count)
      : data(static_cast<T*>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)))) {}
  ~Scratch() { std::free(data); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data;
};

template <typename T, int VB>
struct Blocked {
  typedef T Vec __attribute__((vector_size(VB)));
  static constexpr int kLanes = VB / static_cast<int>(sizeof(T));
  static constexpr int kMr = 6;
  static constexpr int kNv = 2;
  static constexpr int kNr = kNv * kLanes;
  static constexpr int64_t kKc = 256;
  static constexpr int64_t kMc = 96;

  static Vec load(const T* p) {
    Vec v;
    std::memcpy(&v, p, sizeof(Vec));
    return v;
  }
  static void store(T* p, const Vec& v) { std::memcpy(p, &v, sizeof(Vec)); }

  // One MR x NR tile over kc steps of k. a: kc x MR, b: kc x NR, both packed
  // k-major; c: the tile, rows ldc apart.
  static void tile(int64_t kc, const T* a, const T* b, T* c, int64_t ldc, bool first) {
    Vec acc[kMr][kNv];
    int64_t k = 0;
    if (first) {
      for (int v = 0; v < kNv; ++v) {
        const Vec bv = load(b + v * kLanes);
        for (int r = 0; r < kMr; ++r) acc[r][v] = a[r] * bv;
      }
      k = 1;
    } else {
      for (int r = 0; r < kMr; ++r) {
        for (int v = 0; v < kNv; ++v) acc[r][v] = load(c + r * ldc + v * kLanes);
      }
    }
    for (; k < kc; ++k) {
      const T* ak = a + k * kMr;
      const T* bk = b + k * kNr;
      Vec bv[kNv];
      for (int v = 0; v < kNv; ++v) bv[v] = load(bk + v * kLanes);
      for (int r = 0; r < kMr; ++r) {
        const T ar = ak[r];
        for (int v = 0; v < kNv; ++v) {
          const Vec product = ar * bv[v];
          acc[r][v] = acc[r][v] + product;
        }
      }
    }
    for (int r = 0; r < kMr; ++r) {
      for (int v = 0; v < kNv; ++v) store(c + r * ldc + v * kLanes, acc[r][v]);
    }
  }

  // Rows i0 .. i0+rows-1 and columns k0 .. k0+kc-1 of A, k-major, zero-padded to MR rows.
  static void packA(const T* A, int64_t K, int64_t i0, int64_t rows, int64_t k0, int64_t kc,
                    T* out) {
    for (int64_t k = 0; k < kc; ++k) {
      for (int r = 0; r < kMr; ++r) out[k * kMr + r] = r < rows ? A[(i0 + r) * K + k0 + k] : T{};
    }
  }

  // Columns j0 .. j0+cols-1 of rows k0 .. k0+kc-1 of B, zero-padded to NR columns.
  static void packB(const T* B, int64_t N, int64_t j0, int64_t cols, int64_t k0, int64_t kc,
                    T* out) {
    for (int64_t k = 0; k < kc; ++k) {
      const T* row = B + (k0 + k) * N + j0;
      T* dst = out + k * kNr;
      std::memcpy(dst, row, static_cast<std::size_t>(cols) * sizeof(T));
      for (int64_t j = cols; j < kNr; ++j) dst[j] = T{};
    }
  }

  static void run(int64_t M, int64_t N, int64_t K, const T* A, const T* B, T* R) {
    const int64_t panels = (N + kNr - 1) / kNr;
    const int64_t kcMax = smaller(K, kKc);
    Scratch<T> bPack(panels * kNr * kcMax);
    Scratch<T> aPack(kMc * kcMax);
    if (bPack.data == nullptr || aPack.data == nullptr) {
      matmulNaive<T>(M, N, K, A, B, R);
      return;
    }
    T edge[kMr * kNr] = {};
    for (int64_t k0 = 0; k0 < K; k0 += kKc) {
      const int64_t kc = smaller(kKc, K - k0);
      const bool first = k0 == 0;
      for (int64_t p = 0; p < panels; ++p) {
        const int64_t j0 = p * kNr;
        packB(B, N, j0, smaller(kNr, N - j0), k0, kc, bPack.data + p * kNr * kc);
      }
      for (int64_t i1 = 0; i1 < M; i1 += kMc) {
        const int64_t mc = smaller(kMc, M - i1);
        for (int64_t i0 = 0; i0 < mc; i0 += kMr) {
          packA(A, K, i1 + i0, smaller(kMr, mc - i0), k0, kc, aPack.data + i0 * kc);
        }
        for (int64_t p = 0; p < panels; ++p) {
          const int64_t j0 = p * kNr;
          const int64_t cols = smaller(kNr, N - j0);
          const T* b = bPack.data + p * kNr * kc;
          for (int64_t i0 = 0; i0 < mc; i0 += kMr) {
            const int64_t rows = smaller(kMr, mc - i0);
            const T* a = aPack.data + i0 * kc;
            T* c = R + (i1 + i0) * N + j0;
            if (rows == kMr && cols == kNr) {
              tile(kc, a, b, c, N, first);
              continue;
            }
            if (!first) {
              for (int64_t r = 0; r < rows; ++r) {
                std::memcpy(edge + r * kNr, c + r * N, static_cast<std::size_t>(cols) * sizeof(T));
              }
            }
            tile(kc, a, b, edge, kNr, first);
            for (int64_t r = 0; r < rows; ++r) {
              std::memcpy(c + r * N, edge + r * kNr, static_cast<std::size_t>(cols) * sizeof(T));
            }
          }
        }
      }
    }
  }
};

}  // namespace
}  // namespace ketrovan::tavrel::internal
