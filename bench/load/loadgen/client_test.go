package main

import (
	"encoding/json"
	"testing"
	"time"
)

func TestChatBodySizeAndShape(t *testing.T) {
	for _, size := range []int{0, 100, 2048, 10000} {
		for _, stream := range []bool{false, true} {
			body := chatBody("gpt-4o-mini", stream, size)
			if size > 300 && len(body) != size {
				t.Errorf("size %d stream %v: body is %d bytes", size, stream, len(body))
			}
			var req struct {
				Model    string `json:"model"`
				Stream   bool   `json:"stream"`
				Messages []struct {
					Role, Content string
				} `json:"messages"`
			}
			if err := json.Unmarshal(body, &req); err != nil {
				t.Fatalf("size %d: not JSON: %v", size, err)
			}
			if req.Model != "gpt-4o-mini" || req.Stream != stream || len(req.Messages) != 2 {
				t.Errorf("size %d: unexpected request %+v", size, req)
			}
		}
	}
}

func TestTargetsGeminiShare(t *testing.T) {
	for _, tc := range []struct {
		share float64
		want  int
	}{{0, 0}, {0.5, 5}, {0.3, 3}, {1, 10}} {
		n := 0
		for _, tg := range targets(clientConfig{geminiShare: tc.share, bodyBytes: 512}, false) {
			if tg.model == "gemini-2.0-flash" {
				n++
			}
		}
		if n != tc.want {
			t.Errorf("share %v: %d of 10 for Gemini, want %d", tc.share, n, tc.want)
		}
	}
}

func TestPercentiles(t *testing.T) {
	var samples []sample
	for i := 1; i <= 100; i++ {
		samples = append(samples, sample{latency: time.Duration(i) * time.Millisecond})
	}
	p := percentiles(samples, func(s sample) time.Duration { return s.latency })
	if p["p50_ms"] != 51 || p["p99_ms"] != 99 || p["max_ms"] != 100 {
		t.Errorf("percentiles of 1..100 ms: %v", p)
	}
	if len(percentiles(nil, func(s sample) time.Duration { return s.latency })) != 0 {
		t.Error("percentiles of nothing should be empty")
	}
}

func TestRequireLoopback(t *testing.T) {
	for _, tc := range []struct {
		url string
		ok  bool
	}{
		{"http://127.0.0.1:10000/v1/chat/completions", true},
		{"http://[::1]:80/", true},
		{"http://10.1.2.3:80/", false},
		{"http://192.168.0.1/", false},
		{"not a url", false},
	} {
		if err := requireLoopback(tc.url); (err == nil) != tc.ok {
			t.Errorf("%s: err %v, want ok=%v", tc.url, err, tc.ok)
		}
	}
}
