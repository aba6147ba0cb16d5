\ comment
Maximize
 obj: 2 x + 3 y - z + 10
Subject To
 c1: x + y + z <= 10
 c2: x - y >= -2
 -x + 2 y = 1
Bounds
 -inf <= x <= 4
 2 >= y
 z free
 w = 1
General
 y
Binary
 b
End
