module ostrel.local/bench/load/loadgen

go 1.24
