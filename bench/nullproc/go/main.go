// Command nullproc-go is the reference null ext_proc processor: grpc-go with
// Envoy's published Go types, answering every message with the empty
// response of its kind. It is what a typical Go ext_proc service costs
// before it does any work, and the yardstick the gateway is measured
// against.
package main

import (
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"syscall"

	extprocv3 "github.com/envoyproxy/go-control-plane/envoy/service/ext_proc/v3"
	"google.golang.org/grpc"
)

type server struct {
	extprocv3.UnimplementedExternalProcessorServer
}

// emptyResponse answers a message with the empty response of its kind, or
// with an empty ProcessingResponse when the message has no kind.
func emptyResponse(req *extprocv3.ProcessingRequest) *extprocv3.ProcessingResponse {
	resp := &extprocv3.ProcessingResponse{}
	switch req.Request.(type) {
	case *extprocv3.ProcessingRequest_RequestHeaders:
		resp.Response = &extprocv3.ProcessingResponse_RequestHeaders{RequestHeaders: &extprocv3.HeadersResponse{}}
	case *extprocv3.ProcessingRequest_ResponseHeaders:
		resp.Response = &extprocv3.ProcessingResponse_ResponseHeaders{ResponseHeaders: &extprocv3.HeadersResponse{}}
	case *extprocv3.ProcessingRequest_RequestBody:
		resp.Response = &extprocv3.ProcessingResponse_RequestBody{RequestBody: &extprocv3.BodyResponse{}}
	case *extprocv3.ProcessingRequest_ResponseBody:
		resp.Response = &extprocv3.ProcessingResponse_ResponseBody{ResponseBody: &extprocv3.BodyResponse{}}
	case *extprocv3.ProcessingRequest_RequestTrailers:
		resp.Response = &extprocv3.ProcessingResponse_RequestTrailers{RequestTrailers: &extprocv3.TrailersResponse{}}
	case *extprocv3.ProcessingRequest_ResponseTrailers:
		resp.Response = &extprocv3.ProcessingResponse_ResponseTrailers{ResponseTrailers: &extprocv3.TrailersResponse{}}
	}
	return resp
}

func (server) Process(stream extprocv3.ExternalProcessor_ProcessServer) error {
	for {
		req, err := stream.Recv()
		if errors.Is(err, io.EOF) {
			return nil
		}
		if err != nil {
			return err
		}
		if err := stream.Send(emptyResponse(req)); err != nil {
			return err
		}
	}
}

func main() {
	socket := flag.String("uds-path", "", "unix domain socket to serve ext_proc on (required)")
	maxStreams := flag.Uint("max-concurrent-streams", 0, "HTTP/2 SETTINGS_MAX_CONCURRENT_STREAMS per connection (0: grpc-go's default)")
	flag.Parse()
	if *socket == "" {
		fmt.Fprintln(os.Stderr, "nullproc-go: -uds-path is required")
		os.Exit(2)
	}
	// Replace a socket left by an earlier run; leave anything else alone.
	if fi, err := os.Lstat(*socket); err == nil {
		if fi.Mode()&os.ModeSocket == 0 {
			fmt.Fprintf(os.Stderr, "nullproc-go: refusing to remove %q: not a socket\n", *socket)
			os.Exit(1)
		}
		if err := os.Remove(*socket); err != nil {
			fmt.Fprintf(os.Stderr, "nullproc-go: remove %q: %v\n", *socket, err)
			os.Exit(1)
		}
	}
	lis, err := net.Listen("unix", *socket)
	if err != nil {
		fmt.Fprintf(os.Stderr, "nullproc-go: %v\n", err)
		os.Exit(1)
	}
	// The gateway's receive limit (Envoy's 8 MiB buffer limit plus room for
	// the message around the body), so both accept the same messages.
	opts := []grpc.ServerOption{grpc.MaxRecvMsgSize(9 << 20)}
	if *maxStreams > 0 {
		opts = append(opts, grpc.MaxConcurrentStreams(uint32(*maxStreams)))
	}
	srv := grpc.NewServer(opts...)
	extprocv3.RegisterExternalProcessorServer(srv, server{})

	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-sigs
		srv.Stop()
	}()
	fmt.Fprintf(os.Stderr, "nullproc-go: serving on %s\n", *socket)
	if err := srv.Serve(lis); err != nil && !errors.Is(err, grpc.ErrServerStopped) {
		fmt.Fprintf(os.Stderr, "nullproc-go: %v\n", err)
		os.Exit(1)
	}
}
