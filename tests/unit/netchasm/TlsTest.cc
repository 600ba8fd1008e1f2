// HTTPS checks against servers with good and bad certificates, and against what only pretends to speak TLS.
#include "EngineFixture.h"
#include "TestCertificates.h"
#include "TestServer.h"
#include <functional>
#include <list>

namespace {

class Tls : public EngineFixture {
 protected:
   /// Answers one request.
   TestServer::Handler secure( std::shared_ptr< SSL_CTX > context ) {
      return overTls( std::move( context ), [this]( SSL * ssl ) {
         ++( SSL_session_reused( ssl ) ? resumed : full );
         if ( answerTls( ssl ) )
            waitForEnd( SSL_get_fd( ssl ) );
      } );
   }
   TestGroup https( const TestServer & server, const std::string & name = "web" ) {
      return TestGroup{ name }.type( "https" ).port( server.port() );
   }
   std::string caLine() { return "ca-file: " + file( "ca.pem", ca.pem() ); }

   TestCertificate ca{ {} };
   TestCertificate otherCa{ {} };
   TestCertificate good{ { .ip = "127.0.0.1", .issuer = &ca } };
   std::atomic< int > full = 0;
   std::atomic< int > resumed = 0;
};

} // namespace

TEST_F( Tls, TrustedServerIsAnsweredAndItsSessionResumed ) {
   const TestServer server{ secure( serverContext( good ) ) };
   const HMCheckData data = check( https( server ).with( caLine() ) );
   EXPECT_EQ( data.m_reason, HM_REASON_NONE ) << log->all();
   EXPECT_EQ( data.m_responsePayload, "ok" );
   results->await( { "h" }, 5 );
   EXPECT_EQ( full, 1 );
   EXPECT_GE( resumed, 3 );
}

TEST_F( Tls, CertificatesThatAreNotForThisPeerAreRefusedUnlessToldOtherwise ) {
   const TestCertificate::Make rows[] = {
         { .ip = "127.0.0.1", .issuer = &ca, .begins = -7200, .ends = -3600 },
         { .ip = "127.0.0.1", .issuer = &ca, .begins = 3600, .ends = 7200 },
         { .ip = "127.0.0.2", .issuer = &ca },
         { .ip = "", .issuer = &ca },
         { .ip = "127.0.0.1", .issuer = &otherCa },
   };
   std::list< TestServer > servers;
   std::vector< TestGroup > groups;
   for ( const auto & row : rows ) {
      servers.emplace_back( secure( serverContext( TestCertificate{ row } ) ) );
      const std::string strict = "strict" + std::to_string( groups.size() ), lax = "lax" + strict;
      groups.push_back( https( servers.back(), strict ).with( caLine() ).interval( 500 ).host( strict ) );
      groups.push_back(
            https( servers.back(), lax ).type( "https-no-peer-check" ).interval( 500 ).host( lax ) );
   }
   run( groups );
   for ( const TestGroup & group : groups )
      results->await( group.hosts, 2 );
   for ( const HMCheckData & data : results->all() ) {
      const bool strict = data.m_hostName.starts_with( "strict" );
      EXPECT_EQ( data.m_reason, strict ? HM_REASON_TLS_VERIFY : HM_REASON_NONE ) << data.m_hostName;
   }
}

TEST_F( Tls, ReplyCutOffInsideTlsFails ) {
   const TestServer server{ overTls( serverContext( good ),
         []( SSL * ssl ) { answerTls( ssl, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab" ); } ) };
   EXPECT_EQ( check( https( server ).with( caLine() ) ).m_reason, HM_REASON_REPLY_CLOSED );
}

TEST_F( Tls, EndlessTicketsDoNotKeepTheWorker ) {
   const auto context = serverContext( good );
   SSL_CTX_set_session_cache_mode( context.get(), SSL_SESS_CACHE_OFF );
   const auto makeBig = []( SSL * ssl, void * ) {
      const std::string ballast( 30'000, 'x' );
      return SSL_SESSION_set1_ticket_appdata( SSL_get_session( ssl ), ballast.data(), ballast.size() );
   };
   SSL_CTX_set_session_ticket_cb( context.get(), makeBig, nullptr, nullptr );
   const TestServer server{ overTls( context, []( SSL * ssl ) {
      while ( SSL_new_session_ticket( ssl ) == 1 && SSL_do_handshake( ssl ) == 1 ) {}
   } ) };
   EXPECT_EQ( check( https( server ).timeout( 60'000 ).with( caLine() ) ).m_reason, HM_REASON_REPLY_CLOSED );
}

TEST_F( Tls, ClientCertificateIsShownWhenThereIsOne ) {
   const TestCertificate own{ { .ip = "", .issuer = &ca } };
   const TestServer server{ secure( serverContext( good, &ca ) ) };
   const std::string ownFile = file( "own.pem", own.keyPem() + own.pem() );
   run( { https( server, "a" ).with( caLine() ).with( "cert-file: " + ownFile ).host( "with" ),
         https( server, "b" ).with( caLine() ).host( "without" ) } );
   results->await( { "with", "without" }, 2 );
   for ( const HMCheckData & data : results->all() )
      EXPECT_EQ( data.m_reason, data.m_hostName == "with" ? HM_REASON_NONE : HM_REASON_TLS_HANDSHAKE )
            << data.m_hostName;
}

TEST_F( Tls, UnusableFilesFailTheChecksAndTheLogNamesThem ) {
   const TestServer server{ secure( serverContext( good ) ) };
   const std::string junk =
         file( "junk.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n" );
   const std::string locked = good.pem() +
                              "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGjMF8GCSqGSIb3DQEFDTBSMDEGCSqG\n"
                              "-----END ENCRYPTED PRIVATE KEY-----\n";
   const std::string lines[] = { "ca-file: " + ( directory / "missing.pem" ).string(),
         "ca-file: " + directory.string(), "ca-file: /dev/zero", "ca-file: " + junk,
         "ca-file: " + file( "empty.pem", "" ), "cert-file: " + junk,
         "cert-file: " + file( "keyless.pem", good.pem() ),
         "cert-file: " + file( "foreign.pem", good.pem() + ca.keyPem() ),
         "cert-file: " + file( "locked.pem", locked ) };
   std::vector< TestGroup > groups;
   for ( const std::string & line : lines ) {
      const std::string name = "g" + std::to_string( groups.size() );
      const bool verifies = line.starts_with( "ca" );
      groups.push_back( https( server, name )
                              .type( verifies ? "https" : "https-no-peer-check" )
                              .retries( 2 )
                              .with( line )
                              .host( name ) );
   }
   run( groups );
   for ( const TestGroup & group : groups )
      EXPECT_EQ( results->next( group.name ).m_reason, HM_REASON_TLS_FILES );
   for ( const std::string & line : lines )
      EXPECT_EQ( log->count( "file " + line.substr( line.find( ' ' ) + 1 ) + ": " ),
            line.ends_with( "junk.pem" ) ? 2u : 1u )
            << line << log->all();
   EXPECT_EQ( server.connections(), 0 );
}

TEST_F( Tls, AReloadTakesUpChangedFilesAndKeepsUnchangedOnes ) {
   const TestServer server{ secure( serverContext( good ) ) };
   const TestGroup group = https( server ).with( caLine() ).host( "h" );
   run( { group } );
   results->await( { "h" }, 3 );
   ASSERT_TRUE( reload( { group } ) );
   results->awaitMore( { "h" }, 3 );
   EXPECT_EQ( full, 1 ) << "sessions outlive a reload that changes nothing";
   file( "ca.pem", otherCa.pem() );
   ASSERT_TRUE( reload( { group } ) );
   EXPECT_EQ( results->next( std::not_fn( answered ) ).m_reason, HM_REASON_TLS_VERIFY );
   file( "ca.pem", ca.pem() );
   ASSERT_TRUE( reload( { group } ) );
   results->next( answered );
}

TEST_F( Tls, AProbeTimesTheHandshakeAndNeverResumesASession ) {
   const TestServer server{ secure( serverContext( good ) ) };
   run( { https( server ).interval( 3'600'000 ).with( caLine() ).host( "h" ) } );
   results->await( { "h" }, 1 );
   const HMProbeReport report = probe( "web" );
   EXPECT_EQ( report.m_check.m_reason, HM_REASON_NONE ) << report.m_detail;
   EXPECT_LT( report.m_connectUs, report.m_tlsUs );
   EXPECT_LE( report.m_tlsUs, report.m_firstByteUs );
   EXPECT_EQ( full, 2 );
   EXPECT_EQ( resumed, 0 );
}

TEST( TlsTicket, IsUsedOnlyForItsContextAndPeerAndOnlyForMinutes ) {
   using namespace std::chrono_literals;
   const auto context = std::make_shared< const netchasm::TlsContext >( "", "", false );
   const auto other = std::make_shared< const netchasm::TlsContext >( "", "", false );
   HMIPAddress peer, stranger;
   ASSERT_TRUE( peer.set( "127.0.0.1" ) && stranger.set( "127.0.0.2" ) );
   netchasm::TlsTicket ticket;
   const netchasm::TimePoint made{ 1000s };
   EXPECT_FALSE( ticket.fits( context, peer, made ) );
   ticket = { decltype( ticket.session ){ SSL_SESSION_new() }, context, peer, made };
   EXPECT_TRUE( ticket.fits( context, peer, made + netchasm::TlsTicket::maxAge - 1ns ) );
   EXPECT_FALSE( ticket.fits( context, peer, made + netchasm::TlsTicket::maxAge ) );
   EXPECT_FALSE( ticket.fits( other, peer, made ) );
   EXPECT_FALSE( ticket.fits( context, stranger, made ) );
}
