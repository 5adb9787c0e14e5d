// Posts a file to a URL the way programs built on Go's net/http do, and prints the reply:
// "STATUS <code>" on a line of its own, then the body. With -chunked the body is sent a line at
// a time with no declared length (chunked), as a streamed file or a pipe is.
//
//	post [-chunked] [-key KEY] URL FILE
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
)

// lineReader hands out its content one line per Read, as a program streaming a file does.
type lineReader struct{ r *bufio.Reader }

func (l lineReader) Read(p []byte) (int, error) {
	line, err := l.r.ReadSlice('\n')
	n := copy(p, line)
	if n < len(line) {
		return n, fmt.Errorf("line longer than the read buffer")
	}
	return n, err
}

func main() {
	chunked := flag.Bool("chunked", false, "send the body without a length, a line at a time")
	key := flag.String("key", "", "the access key header's value")
	flag.Parse()
	url, path := flag.Arg(0), flag.Arg(1)
	f, err := os.Open(path)
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	defer f.Close()
	var body io.Reader = f
	req, err := http.NewRequest("POST", url, nil)
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	if *chunked {
		body = lineReader{bufio.NewReaderSize(f, 1<<20)}
		req.ContentLength = -1
	} else {
		st, _ := f.Stat()
		req.ContentLength = st.Size()
	}
	req.Body = io.NopCloser(body)
	req.Header.Set("Content-Type", "application/json")
	if *key != "" {
		req.Header.Set("X-Kivosh-Exec-Key", *key)
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		fmt.Println("ERROR", err)
		os.Exit(1)
	}
	defer resp.Body.Close()
	fmt.Printf("STATUS %d\n", resp.StatusCode)
	if _, err := io.Copy(os.Stdout, resp.Body); err != nil {
		fmt.Println("\nERROR", err)
		os.Exit(1)
	}
}
