package main

import (
	"bufio"
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// The load client. It keeps a fixed number of exchanges in flight (closed
// loop), each on its own keep-alive HTTP/1.1 connection, and reports what
// completed inside the measured window. It prints one JSON object per line:
// {"event":"start"} when the warm-up ends, {"event":"end"} when the window
// closes (the harness reads the processes' CPU counters at both), and a
// final {"event":"result",...}. In hold mode it opens a number of streamed
// exchanges, waits for each one's first byte, prints {"event":"open",...},
// then reads every stream to its end once the upstream releases them.

type clientConfig struct {
	url         string
	mode        string
	concurrency int
	warmup      time.Duration
	duration    time.Duration
	bodyBytes   int
	geminiShare float64
	streams     int
	rampRate    int
	openWait    time.Duration
	doneWait    time.Duration
	xfcc        string
	rate        float64
}

type sample struct {
	latency time.Duration
	ttfb    time.Duration
	bytes   int64
}

type errorCounts struct {
	mu     sync.Mutex
	counts map[string]int
}

func (e *errorCounts) add(kind string) {
	e.mu.Lock()
	if e.counts == nil {
		e.counts = map[string]int{}
	}
	e.counts[kind]++
	e.mu.Unlock()
}

func (e *errorCounts) total() int {
	e.mu.Lock()
	defer e.mu.Unlock()
	n := 0
	for _, c := range e.counts {
		n += c
	}
	return n
}

var out = json.NewEncoder(os.Stdout)
var outMu sync.Mutex

func emit(v map[string]any) {
	outMu.Lock()
	_ = out.Encode(v)
	outMu.Unlock()
}

// chatBody is a canonical chat request of about `size` bytes: a system
// prompt and a user message of plain prose, with no personal data in it.
func chatBody(model string, stream bool, size int) []byte {
	const prose = "The quarterly report covers revenue, churn and the roadmap for the next two releases. "
	build := func(n int) []byte {
		text := strings.Repeat(prose, n/len(prose)+1)[:n]
		b, _ := json.Marshal(map[string]any{
			"model": model,
			"messages": []map[string]string{
				{"role": "system", "content": "You are a concise assistant for an operations team."},
				{"role": "user", "content": text},
			},
			"stream":      stream,
			"max_tokens":  256,
			"temperature": 0.2,
		})
		return b
	}
	base := len(build(0))
	if size <= base {
		return build(0)
	}
	return build(size - base)
}

type target struct {
	model string
	body  []byte
}

func targets(cfg clientConfig, stream bool) []target {
	// An even interleave of the two providers at the requested share.
	n := 10
	gemini := int(cfg.geminiShare*float64(n) + 0.5)
	var ts []target
	for i := 0; i < n; i++ {
		model := "gpt-4o-mini"
		if i*gemini/n != (i+1)*gemini/n {
			model = "gemini-2.0-flash"
		}
		ts = append(ts, target{model: model, body: chatBody(model, stream, cfg.bodyBytes)})
	}
	return ts
}

func newRequest(ctx context.Context, cfg clientConfig, t target, answer string) *http.Request {
	req, _ := http.NewRequestWithContext(ctx, http.MethodPost, cfg.url, bytes.NewReader(t.body))
	req.ContentLength = int64(len(t.body))
	req.Header.Set("content-type", "application/json")
	// The model travels in the routing header too, so requests reach their
	// cluster even when no processor promotes the body's model.
	req.Header.Set("x-inference-model", t.model)
	req.Header.Set("x-bench-answer", answer)
	if answer == "hold" {
		req.Header.Set("x-bench-hold", "1")
	}
	// The caller's identity as a mesh sidecar would forward it; the gateway
	// refuses requests without one, the null processors ignore it.
	if cfg.xfcc != "" {
		req.Header.Set("x-forwarded-client-cert", cfg.xfcc)
	}
	return req
}

// exchange runs one request and reads the whole answer. A streamed answer
// counts as complete only if it carries the provider's end marker.
func exchange(client *http.Client, req *http.Request, stream bool, firstByte chan<- struct{}) (sample, string) {
	start := time.Now()
	resp, err := client.Do(req)
	if err != nil {
		return sample{}, "transport"
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		_, _ = io.Copy(io.Discard, resp.Body)
		return sample{}, fmt.Sprintf("status %d", resp.StatusCode)
	}
	var s sample
	buf := make([]byte, 16<<10)
	var tail []byte
	for {
		n, err := resp.Body.Read(buf)
		if n > 0 {
			if s.bytes == 0 {
				s.ttfb = time.Since(start)
				if firstByte != nil {
					firstByte <- struct{}{}
				}
			}
			s.bytes += int64(n)
			tail = append(tail, buf[:n]...)
			if len(tail) > 512 {
				tail = tail[len(tail)-512:]
			}
		}
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return sample{}, "read"
		}
	}
	s.latency = time.Since(start)
	if stream && !bytes.Contains(tail, []byte("[DONE]")) && !bytes.Contains(tail, []byte(`"finishReason"`)) {
		return sample{}, "incomplete stream"
	}
	if s.bytes == 0 {
		return sample{}, "empty body"
	}
	return s, ""
}

func newClient(conns int) *http.Client {
	return &http.Client{Transport: &http.Transport{
		Proxy:               nil,
		DialContext:         (&net.Dialer{Timeout: 5 * time.Second}).DialContext,
		MaxIdleConns:        conns,
		MaxIdleConnsPerHost: conns,
		DisableCompression:  true,
		ForceAttemptHTTP2:   false,
	}}
}

func percentiles(samples []sample, pick func(sample) time.Duration) map[string]float64 {
	if len(samples) == 0 {
		return map[string]float64{}
	}
	v := make([]time.Duration, len(samples))
	for i, s := range samples {
		v[i] = pick(s)
	}
	sort.Slice(v, func(i, j int) bool { return v[i] < v[j] })
	at := func(q float64) float64 {
		i := int(q*float64(len(v)-1) + 0.5)
		return float64(v[i].Microseconds()) / 1000
	}
	return map[string]float64{"p50_ms": at(0.50), "p90_ms": at(0.90), "p99_ms": at(0.99), "max_ms": at(1)}
}

// runLoad is the closed loop for whole and streamed answers.
func runLoad(cfg clientConfig) {
	stream := cfg.mode == "stream"
	answer := "whole"
	if stream {
		answer = "stream"
	}
	ts := targets(cfg, stream)
	client := newClient(cfg.concurrency)
	var measuring, stopping atomic.Bool
	var errs errorCounts
	results := make([][]sample, cfg.concurrency)
	// With a rate, a pacer hands out one start per interval and the workers
	// only bound how many run at once: latency is then read below
	// saturation instead of being the closed loop's queueing.
	var pace chan struct{}
	done := make(chan struct{})
	if cfg.rate > 0 {
		pace = make(chan struct{}, cfg.concurrency)
		go func() {
			ticker := time.NewTicker(time.Duration(float64(time.Second) / cfg.rate))
			defer ticker.Stop()
			for {
				select {
				case <-done:
					return
				case <-ticker.C:
					select {
					case pace <- struct{}{}:
					default: // every worker busy: this start is skipped
					}
				}
			}
		}()
	}
	var wg sync.WaitGroup
	for w := 0; w < cfg.concurrency; w++ {
		wg.Add(1)
		go func(w int) {
			defer wg.Done()
			for i := w; !stopping.Load(); i++ {
				if pace != nil {
					select {
					case <-pace:
					case <-done:
						return
					}
				}
				inWindow := measuring.Load()
				s, failure := exchange(client, newRequest(context.Background(), cfg, ts[i%len(ts)], answer), stream, nil)
				// Only exchanges that started and ended inside the window count.
				if !inWindow || !measuring.Load() {
					continue
				}
				if failure != "" {
					errs.add(failure)
					continue
				}
				results[w] = append(results[w], s)
			}
		}(w)
	}
	time.Sleep(cfg.warmup)
	measuring.Store(true)
	emit(map[string]any{"event": "start"})
	begin := time.Now()
	time.Sleep(cfg.duration)
	measuring.Store(false)
	window := time.Since(begin)
	emit(map[string]any{"event": "end"})
	stopping.Store(true)
	close(done)
	wg.Wait()

	var all []sample
	for _, r := range results {
		all = append(all, r...)
	}
	result := map[string]any{
		"event":       "result",
		"mode":        cfg.mode,
		"concurrency": cfg.concurrency,
		"rate":        cfg.rate,
		"window_s":    window.Seconds(),
		"exchanges":   len(all),
		"errors":      errs.total(),
		"error_kinds": errs.counts,
		"rps":         float64(len(all)) / window.Seconds(),
		"latency":     percentiles(all, func(s sample) time.Duration { return s.latency }),
	}
	if stream {
		result["ttfb"] = percentiles(all, func(s sample) time.Duration { return s.ttfb })
	}
	emit(result)
}

// runHold opens cfg.streams streamed exchanges that the upstream holds
// after their first delta, reports once they are all open, and then reads
// each to its end after the harness releases the upstream.
func runHold(cfg clientConfig) {
	ts := targets(cfg, true)
	client := newClient(cfg.streams)
	var errs errorCounts
	firstBytes := make(chan struct{}, cfg.streams)
	samples := make([]sample, cfg.streams)
	ok := make([]bool, cfg.streams)
	var wg sync.WaitGroup
	begin := time.Now()
	tick := time.Second / time.Duration(max(cfg.rampRate, 1))
	for i := 0; i < cfg.streams; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			s, failure := exchange(client, newRequest(context.Background(), cfg, ts[i%len(ts)], "hold"), true, firstBytes)
			if failure != "" {
				errs.add(failure)
				return
			}
			samples[i], ok[i] = s, true
		}(i)
		time.Sleep(tick)
	}
	opened := 0
	deadline := time.After(cfg.openWait)
wait:
	for opened < cfg.streams {
		select {
		case <-firstBytes:
			opened++
		case <-deadline:
			break wait
		}
	}
	emit(map[string]any{"event": "open", "opened": opened, "failed_so_far": errs.total(),
		"open_s": time.Since(begin).Seconds()})

	// The harness answers with one line once it has taken its readings and
	// released the upstream.
	_, _ = bufio.NewReader(os.Stdin).ReadString('\n')
	done := make(chan struct{})
	go func() { wg.Wait(); close(done) }()
	select {
	case <-done:
	case <-time.After(cfg.doneWait):
		errs.add("not finished in time")
	}
	var all []sample
	for i, good := range ok {
		if good {
			all = append(all, samples[i])
		}
	}
	emit(map[string]any{
		"event":       "result",
		"mode":        "hold",
		"streams":     cfg.streams,
		"opened":      opened,
		"exchanges":   len(all),
		"errors":      errs.total(),
		"error_kinds": errs.counts,
		"ttfb":        percentiles(all, func(s sample) time.Duration { return s.ttfb }),
	})
}

// requireLoopback refuses a target that is not on this machine's loopback:
// the harness only ever loads processes it started itself.
func requireLoopback(target string) error {
	u, err := url.Parse(target)
	if err != nil || u.Host == "" {
		return fmt.Errorf("-url %q: not an http URL", target)
	}
	ips, err := net.LookupIP(u.Hostname())
	if err != nil || len(ips) == 0 {
		return fmt.Errorf("-url %q: cannot resolve the host", target)
	}
	for _, ip := range ips {
		if !ip.IsLoopback() {
			return fmt.Errorf("-url %q: not a loopback address", target)
		}
	}
	return nil
}

func runClient(args []string) error {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	var cfg clientConfig
	fs.StringVar(&cfg.url, "url", "", "Envoy listener URL, e.g. http://127.0.0.1:10000/v1/chat/completions")
	fs.StringVar(&cfg.mode, "mode", "whole", "whole, stream or hold")
	fs.IntVar(&cfg.concurrency, "concurrency", 64, "exchanges in flight (whole, stream)")
	fs.DurationVar(&cfg.warmup, "warmup", 2*time.Second, "load before the measured window")
	fs.DurationVar(&cfg.duration, "duration", 10*time.Second, "measured window")
	fs.IntVar(&cfg.bodyBytes, "body-bytes", 2048, "request body size")
	fs.Float64Var(&cfg.geminiShare, "gemini-share", 0.5, "share of requests for the Gemini model")
	fs.IntVar(&cfg.streams, "streams", 1000, "exchanges held open (hold)")
	fs.IntVar(&cfg.rampRate, "ramp", 1000, "new held exchanges per second (hold)")
	fs.DurationVar(&cfg.openWait, "open-wait", 60*time.Second, "how long to wait for every held exchange's first byte")
	fs.DurationVar(&cfg.doneWait, "done-wait", 120*time.Second, "how long to wait for released exchanges to end")
	fs.Float64Var(&cfg.rate, "rate", 0, "exchanges started per second (whole, stream); 0: closed loop")
	fs.StringVar(&cfg.xfcc, "xfcc", "", "x-forwarded-client-cert header sent with every request")
	_ = fs.Parse(args)
	if err := requireLoopback(cfg.url); err != nil {
		return err
	}
	switch cfg.mode {
	case "whole", "stream":
		runLoad(cfg)
	case "hold":
		runHold(cfg)
	default:
		return fmt.Errorf("unknown -mode %q", cfg.mode)
	}
	return nil
}
