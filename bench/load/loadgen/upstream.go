package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync/atomic"
	"time"
)

// The streaming upstream: answers every chat request with a server-sent
// event stream of a fixed number of deltas, in OpenAI's chunk format or, on
// a Gemini streaming path, in Gemini's. Every event is flushed on its own,
// paced by -interval, so that Envoy hands the processors one body message
// per delta the way a real model's stream arrives. Requests carrying
// x-bench-hold are held after their first delta until POST /release, and
// then get the rest of their answer in one write.
type upstream struct {
	deltas   int
	interval time.Duration

	releaseRate int           // held streams let go per second after a release
	tokens      chan struct{} // one token lets one held stream go on
	held        atomic.Int64
}

type format struct {
	first, delta, last [][]byte // last: events after the final delta
	contentType        string
}

var (
	openAIFormat = format{
		delta: [][]byte{[]byte(`data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":"lorem "},"finish_reason":null}]}` + "\n\n")},
		first: [][]byte{[]byte(`data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]}` + "\n\n")},
		last: [][]byte{
			[]byte(`data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}` + "\n\n"),
			[]byte(`data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":512,"completion_tokens":200,"total_tokens":712}}` + "\n\n"),
			[]byte("data: [DONE]\n\n"),
		},
		contentType: "text/event-stream",
	}
	geminiFormat = format{
		delta: [][]byte{[]byte(`data: {"candidates":[{"content":{"parts":[{"text":"lorem "}],"role":"model"},"index":0}],"modelVersion":"gemini-2.0-flash"}` + "\r\n\r\n")},
		last: [][]byte{
			[]byte(`data: {"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":512,"candidatesTokenCount":200,"totalTokenCount":712},"modelVersion":"gemini-2.0-flash"}` + "\r\n\r\n"),
		},
		contentType: "text/event-stream",
	}
)

// release lets the streams held now go on, -release-rate per second, so
// that thousands of streams end over a few seconds rather than in the same
// instant.
func (u *upstream) release(w http.ResponseWriter, _ *http.Request) {
	n := u.held.Load()
	go func() {
		tick := time.Second / time.Duration(max(u.releaseRate, 1))
		for i := int64(0); i < n; i++ {
			select {
			case u.tokens <- struct{}{}:
			case <-time.After(5 * time.Second): // a held stream went away
				return
			}
			time.Sleep(tick)
		}
	}()
	w.WriteHeader(http.StatusNoContent)
}

func (u *upstream) chat(w http.ResponseWriter, r *http.Request) {
	_, _ = io.Copy(io.Discard, r.Body)
	f := openAIFormat
	if strings.Contains(r.URL.Path, ":streamGenerateContent") {
		f = geminiFormat
	}
	flusher, _ := w.(http.Flusher)
	w.Header().Set("content-type", f.contentType)
	w.WriteHeader(http.StatusOK)
	send := func(event []byte) bool {
		if _, err := w.Write(event); err != nil {
			return false
		}
		if flusher != nil {
			flusher.Flush()
		}
		return true
	}
	for _, e := range f.first {
		if !send(e) {
			return
		}
	}
	if r.Header.Get("x-bench-hold") != "" {
		// Held: one delta, then nothing until the release, then the rest at
		// once, so that releasing thousands of streams ends them instead of
		// flooding Envoy and the processor with a million messages.
		if !send(f.delta[0]) {
			return
		}
		u.held.Add(1)
		select {
		case <-u.tokens:
			u.held.Add(-1)
		case <-r.Context().Done():
			u.held.Add(-1)
			return
		}
		rest := bytes.Repeat(f.delta[0], u.deltas-1)
		for _, e := range f.last {
			rest = append(rest, e...)
		}
		send(rest)
		return
	}
	for i := 0; i < u.deltas; i++ {
		if !send(f.delta[0]) {
			return
		}
		if u.interval > 0 {
			time.Sleep(u.interval)
		}
	}
	for _, e := range f.last {
		if !send(e) {
			return
		}
	}
}

func runUpstream(args []string) error {
	fs := flag.NewFlagSet("upstream", flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "address to listen on (loopback)")
	deltas := fs.Int("deltas", 200, "content deltas per streamed answer")
	interval := fs.Duration("interval", 2*time.Millisecond, "pause between deltas (0: none, each still flushed on its own)")
	releaseRate := fs.Int("release-rate", 1000, "held streams let go per second after POST /release")
	_ = fs.Parse(args)

	u := &upstream{deltas: *deltas, interval: *interval, releaseRate: *releaseRate, tokens: make(chan struct{})}
	mux := http.NewServeMux()
	mux.HandleFunc("POST /release", u.release)
	mux.HandleFunc("/", u.chat)
	if host, _, err := net.SplitHostPort(*addr); err != nil || !net.ParseIP(host).IsLoopback() {
		return fmt.Errorf("-addr %q: listen on a loopback address", *addr)
	}
	lis, err := net.Listen("tcp", *addr)
	if err != nil {
		return err
	}
	fmt.Printf("listening %d\n", lis.Addr().(*net.TCPAddr).Port)
	_ = os.Stdout.Sync()
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	return srv.Serve(lis)
}
