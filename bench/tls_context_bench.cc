// What a TLS client context costs to make with this OpenSSL, against the
// CPU of a whole HTTPS check (bench/pipeline). libcurl makes one for every
// connection it opens and frees it with the connection; its context
// callback only sees the context once made, so a check can't be given a
// context prepared once. The figure here is what that costs per check
// (bench/run-micro.sh).
#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

namespace {

// SSL_CTX_new alone: OpenSSL 3 fetches the ciphers, digests and signature
// algorithms of the context's library context anew for each one.
void BM_SslCtxNew(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    benchmark::DoNotOptimize(ctx);
    SSL_CTX_free(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SslCtxNew)->Threads(1)->Threads(8)->UseRealTime();

// The same plus one SSL object, as each connection also makes: the part a
// shared context would not save.
void BM_SslNewOnSharedCtx(benchmark::State& state) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (auto _ : state) {
    SSL* ssl = SSL_new(ctx);
    benchmark::DoNotOptimize(ssl);
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SslNewOnSharedCtx)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
