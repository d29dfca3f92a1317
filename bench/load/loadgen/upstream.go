package main

import (
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

// The streaming upstream: answers every chat request with a server-sent
// event stream of a fixed number of deltas, in OpenAI's chunk format or, on
// a Gemini streaming path, in Gemini's. Every event is flushed on its own,
// paced by -interval, so that Envoy hands the processors one body message
// per delta the way a real model's stream arrives. Requests carrying
// x-bench-hold are held after their first delta until POST /release.
type upstream struct {
	deltas   int
	interval time.Duration

	mu   sync.Mutex
	gate chan struct{}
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

func (u *upstream) currentGate() chan struct{} {
	u.mu.Lock()
	defer u.mu.Unlock()
	return u.gate
}

// release lets every held stream go on; streams held later wait for the
// next release.
func (u *upstream) release(w http.ResponseWriter, _ *http.Request) {
	u.mu.Lock()
	close(u.gate)
	u.gate = make(chan struct{})
	u.mu.Unlock()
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
	for i := 0; i < u.deltas; i++ {
		if !send(f.delta[0]) {
			return
		}
		if i == 0 && r.Header.Get("x-bench-hold") != "" {
			select {
			case <-u.currentGate():
			case <-r.Context().Done():
				return
			}
		} else if u.interval > 0 {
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
	_ = fs.Parse(args)

	u := &upstream{deltas: *deltas, interval: *interval, gate: make(chan struct{})}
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
