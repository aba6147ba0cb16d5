Minimize
 obj: 1 x7
Subject To
 c1_lo: 2.375 x3 + 1 x1 + 0.5 x6 >= -5.5
 c1_hi: 2.375 x3 + 1 x1 + 0.5 x6 <= 5.5
 c2: 3.875 x7 - 9 x0 - 1.875 x3 - 4.75 x5 - 2 x4 >= 9
 c3: - 2.25 x0 - 2 x4 <= -6
Bounds
 x0 = -1
 -6 <= x1 <= +inf
 -inf <= x2 <= -5
 0 <= x3 <= +inf
 0 <= x4 <= 7
 -inf <= x5 <= 2
 -inf <= x6 <= 6
 0 <= x7 <= 15
General
 x0
 x2
 x4
 x5
End
