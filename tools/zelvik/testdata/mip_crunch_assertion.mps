NAME mip_crunch_assertion
OBJSENSE
    MAX
ROWS
 N obj
 G c0
 L c1
COLUMNS
 x0 obj -0.5
 x0 c0 1
 x0 c1 3
 M1 'MARKER' 'INTORG'
 x1 obj -4.5
 x1 c1 1
 MEND 'MARKER' 'INTEND'
RHS
 RHS obj -16
 RHS c0 -13
 RHS c1 -23
RANGES
 RNG c1 -1
BOUNDS
 LO BND x0 -10
 UP BND x0 -5
 MI BND x1
 UI BND x1 9
ENDATA
