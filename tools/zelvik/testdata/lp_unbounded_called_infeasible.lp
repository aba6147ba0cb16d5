Minimize
 obj: - 1 x3 - 3.75 x1 - 8 x6 - 4.375 x7 + 2.375 x0 + 3.625 x4 + 1.25 x2 - 6 x5 - 0.25
Subject To
 c0_lo: - 0.25 x2 + 6 x0 >= 0
 c0_hi: - 0.25 x2 + 6 x0 <= 7
Bounds
 0 <= x0 <= +inf
 x1 free
 4 <= x2 <= 10
 x3 free
 -7 <= x4 <= -6
 0 <= x5 <= 16
 10 <= x6 <= +inf
 0 <= x7 <= 7
End
