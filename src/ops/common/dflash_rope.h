#pragma once
// Rotary embedding of the DFlash draft layers' keys: rotate-half form over
// 128 dimensions with base 10^7. Entry i of the inverse-frequency table is
// (10^7)^(-i / 64), i = 0..63. Shared by host and device code.

#include <math.h>

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops {

DRELIX_HOST_DEVICE inline double dflash_rope_inv_frequency(int i) {
  constexpr double kDflashRopeInvFrequency[64] = {
      1.0,
      0.7773650302387758,
      0.6042963902381329,
      0.46975888167064916,
      0.3651741272548377,
      0.28387359647587546,
      0.220673406908459,
      0.1715437896342879,
      0.1333521432163324,
      0.1036632928437698,
      0.08058421877614819,
      0.06264335366568856,
      0.04869675251658631,
      0.0378551524925863,
      0.029427271762092817,
      0.022875732003183956,
      0.01778279410038923,
      0.013823722273578996,
      0.010746078283213174,
      0.008353625469578262,
      0.006493816315762113,
      0.005048065716667471,
      0.003924189758484536,
      0.0030505278902670254,
      0.0023713737056616554,
      0.0018434229924091106,
      0.0014330125702369627,
      0.0011139738599948025,
      0.0008659643233600654,
      0.0006731703824144982,
      0.0005232991146814947,
      0.00040679443210830474,
      0.00031622776601683794,
      0.00024582440689201976,
      0.00019109529749704405,
      0.0001485508017172775,
      0.00011547819846894582,
      8.976871324473142e-05,
      6.978305848598664e-05,
      5.424690937011326e-05,
      4.216965034285822e-05,
      3.2781211513934585e-05,
      2.5482967479793464e-05,
      1.9809567785503387e-05,
      1.539926526059492e-05,
      1.19708503049573e-05,
      9.30572040929699e-06,
      7.233941627366747e-06,
      5.623413251903491e-06,
      4.37144481261109e-06,
      3.3982083289425593e-06,
      2.6416483203860926e-06,
      2.053525026457146e-06,
      1.5963385442879422e-06,
      1.2409377607517195e-06,
      9.646616199111991e-07,
      7.498942093324558e-07,
      5.829415347136074e-07,
      4.531583637600818e-07,
      3.5226946514731013e-07,
      2.7384196342643614e-07,
      2.1287516617963726e-07,
      1.6548170999431814e-07,
      1.2863969449369746e-07,
  };
  return kDflashRopeInvFrequency[i];
}

// The rotation angle of pair i (0..63) at `position`: formed in double
// precision, reduced by the nearest multiple of 2 pi to about [-pi, pi], then
// rounded to FP32.
DRELIX_HOST_DEVICE inline float dflash_rope_angle(std::int32_t position, int i) {
  constexpr double kTwoPi = 6.283185307179586476925286766559;
  const double a = static_cast<double>(position) * dflash_rope_inv_frequency(i);
  return static_cast<float>(fma(-rint(a * (1.0 / kTwoPi)), kTwoPi, a));
}

}  // namespace ops
