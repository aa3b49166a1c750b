#pragma once
// The body of expApprox (VectorMath.hpp) over vector lanes, step for step, for a type V of lanes
// and its operations; NaN stays NaN through the clamp (max_ps and min_ps return their second
// operand on NaN). A macro so that files built for different instruction sets share it without
// sharing inline functions compiled for either.
#define MURMELN_EXP_LANES(V, SET, FMA, FNMA, MUL, ADD, SUB, MIN, MAX, CVT, ADDI, SLL, CAST, SETI) \
  x = MIN(SET(88.0f), MAX(SET(-87.0f), x));                                                    \
  const V n = SUB(FMA(x, SET(1.44269504088896341f), SET(12582912.0f)), SET(12582912.0f));      \
  V r = FMA(n, SET(2.12194440e-4f), FNMA(n, SET(0.693359375f), x));                           \
  V p = SET(1.9875691500e-4f);                                                                 \
  p = FMA(p, r, SET(1.3981999507e-3f));                                                        \
  p = FMA(p, r, SET(8.3334519073e-3f));                                                        \
  p = FMA(p, r, SET(4.1665795894e-2f));                                                        \
  p = FMA(p, r, SET(1.6666665459e-1f));                                                        \
  p = FMA(p, r, SET(5.0000001201e-1f));                                                        \
  p = ADD(FMA(MUL(p, r), r, r), SET(1.0f));                                                    \
  return MUL(p, CAST(SLL(ADDI(CVT(n), SETI(127)), 23)))
