package main

import (
	"context"
	"errors"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"testing"
	"time"

	extprocv3 "github.com/envoyproxy/go-control-plane/envoy/service/ext_proc/v3"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials/insecure"
	"google.golang.org/grpc/encoding/gzip"
	"google.golang.org/grpc/status"
)

// A grpc-go client against our C++ stream server (the one the gateway
// serves on), run through the C++ null processor: NULLPROC_CPP names its
// binary; without it the test is skipped. It checks what grpc-go relies
// on: a stream answered in order and ended by the half-close, a reset and a
// deadline ending the stream, a compressed message refused, an unknown
// method UNIMPLEMENTED, and a graceful stop (GOAWAY) that lets an open
// stream finish. NULLPROC_SERVER picks the null processor's server
// ("async", the default, or "h2").
func TestGrpcGoClientAgainstTheCppStreamServer(t *testing.T) {
	bin := os.Getenv("NULLPROC_CPP")
	if bin == "" {
		t.Skip("NULLPROC_CPP is not set")
	}
	server := os.Getenv("NULLPROC_SERVER")
	if server == "" {
		server = "async"
	}
	sock := filepath.Join(t.TempDir(), "ext_proc.sock")
	cmd := exec.Command(bin, "-uds-path", sock, "-server", server)
	cmd.Stderr = os.Stderr
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	stopped := false
	defer func() {
		if !stopped {
			cmd.Process.Kill()
			cmd.Wait()
		}
	}()
	for i := 0; i < 200; i++ {
		if _, err := os.Stat(sock); err == nil {
			break
		}
		time.Sleep(10 * time.Millisecond)
	}
	conn, err := grpc.NewClient("unix://"+sock, grpc.WithTransportCredentials(insecure.NewCredentials()))
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	client := extprocv3.NewExternalProcessorClient(conn)
	headers := &extprocv3.ProcessingRequest{Request: &extprocv3.ProcessingRequest_RequestHeaders{RequestHeaders: &extprocv3.HttpHeaders{}}}

	t.Run("answered in order, ended by the half-close", func(t *testing.T) {
		stream, err := client.Process(context.Background())
		if err != nil {
			t.Fatal(err)
		}
		for i := 0; i < 3; i++ {
			if err := stream.Send(headers); err != nil {
				t.Fatal(err)
			}
			resp, err := stream.Recv()
			if err != nil || resp.GetRequestHeaders() == nil {
				t.Fatalf("answer %d: %v %v", i, resp, err)
			}
		}
		stream.CloseSend()
		if _, err := stream.Recv(); err != io.EOF {
			t.Fatalf("after the half-close: %v, want io.EOF", err)
		}
	})

	t.Run("ends", func(t *testing.T) {
		for _, tc := range []struct {
			name string
			run  func() error
			want codes.Code
		}{
			{"deadline", func() error {
				ctx, cancel := context.WithTimeout(context.Background(), 100*time.Millisecond)
				defer cancel()
				stream, err := client.Process(ctx)
				if err != nil {
					return err
				}
				stream.Send(headers)
				stream.Recv()
				_, err = stream.Recv()
				return err
			}, codes.DeadlineExceeded},
			{"reset", func() error {
				ctx, cancel := context.WithCancel(context.Background())
				stream, err := client.Process(ctx)
				if err != nil {
					return err
				}
				stream.Send(headers)
				stream.Recv()
				cancel()
				_, err = stream.Recv()
				return err
			}, codes.Canceled},
			{"compressed message", func() error {
				stream, err := client.Process(context.Background(), grpc.UseCompressor(gzip.Name))
				if err != nil {
					return err
				}
				stream.Send(headers)
				_, err = stream.Recv()
				return err
			}, codes.Unimplemented},
			{"unknown method", func() error {
				return conn.Invoke(context.Background(), "/envoy.service.ext_proc.v3.ExternalProcessor/Other", headers,
					&extprocv3.ProcessingResponse{})
			}, codes.Unimplemented},
		} {
			if got := status.Code(tc.run()); got != tc.want {
				t.Errorf("%s: %v, want %v", tc.name, got, tc.want)
			}
		}
	})

	t.Run("graceful stop lets an open stream finish", func(t *testing.T) {
		stream, err := client.Process(context.Background())
		if err != nil {
			t.Fatal(err)
		}
		if err := stream.Send(headers); err != nil {
			t.Fatal(err)
		}
		if _, err := stream.Recv(); err != nil {
			t.Fatal(err)
		}
		cmd.Process.Signal(os.Interrupt)
		time.Sleep(200 * time.Millisecond)
		if err := stream.Send(headers); err != nil {
			t.Fatalf("send after the stop began: %v", err)
		}
		if _, err := stream.Recv(); err != nil {
			t.Fatalf("answer after the stop began: %v", err)
		}
		stream.CloseSend()
		if _, err := stream.Recv(); err != io.EOF {
			t.Fatalf("after the half-close: %v, want io.EOF", err)
		}
		done := make(chan error, 1)
		go func() { done <- cmd.Wait() }()
		select {
		case err := <-done:
			stopped = true
			var exit *exec.ExitError
			if err != nil && !errors.As(err, &exit) {
				t.Fatal(err)
			}
		case <-time.After(10 * time.Second):
			t.Fatal("the server did not stop once its last stream ended")
		}
	})
}
