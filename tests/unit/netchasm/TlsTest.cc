// HTTPS checks against servers with good and bad certificates, and against what only pretends to speak TLS.
#include "EngineFixture.h"
#include "TestCertificates.h"
#include "TestServer.h"
#include <csignal>
#include <sys/socket.h>

namespace {

class Tls : public EngineFixture {
 protected:
   Tls() {
      ::signal( SIGPIPE, SIG_IGN );
   } // OpenSSL's own socket BIO, on the servers' side, writes with plain write()

   /// Speaks TLS, answers one request.
   TestServer::Handler secure( std::shared_ptr< SSL_CTX > context, const std::string & reply = okReply() ) {
      return [this, context, reply]( int fd ) {
         const std::unique_ptr< SSL, void ( * )( SSL * ) > ssl{ SSL_new( context.get() ), SSL_free };
         SSL_set_fd( ssl.get(), fd );
         if ( SSL_accept( ssl.get() ) != 1 )
            return;
         ++( SSL_session_reused( ssl.get() ) ? resumed : full );
         char request[4096];
         if ( SSL_read( ssl.get(), request, sizeof( request ) ) <= 0 )
            return;
         for ( const char & c : reply )
            SSL_write( ssl.get(), &c, 1 ); // a record a byte
         waitForEnd( fd );
      };
   }
   TestGroup https( const TestServer & server ) {
      return TestGroup{ "web" }.type( "https" ).port( server.port() );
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
   results->await( "h", 5 );
   EXPECT_EQ( full, 1 );
   EXPECT_GE( resumed, 3 );
}

TEST_F( Tls, CertificatesThatAreNotForThisPeerAreRefusedUnlessToldOtherwise ) {
   const TestCertificate expired{ { .ip = "127.0.0.1", .issuer = &ca, .begins = -7200, .ends = -3600 } };
   const TestCertificate notYet{ { .ip = "127.0.0.1", .issuer = &ca, .begins = 3600, .ends = 7200 } };
   const TestCertificate elsewhere{ { .ip = "127.0.0.2", .issuer = &ca } };
   const TestCertificate nameless{ { .ip = "", .issuer = &ca } };
   const TestCertificate foreign{ { .ip = "127.0.0.1", .issuer = &otherCa } };
   std::list< TestServer > servers;
   std::vector< TestGroup > groups;
   for ( const TestCertificate * certificate : { &expired, &notYet, &elsewhere, &nameless, &foreign } ) {
      servers.emplace_back( secure( serverContext( *certificate ) ) );
      const std::string number = std::to_string( servers.size() );
      groups.push_back( https( servers.back() ).with( caLine() ).interval( 500 ).host( "strict" + number ) );
      groups.back().name = "strict" + number;
      groups.push_back(
            https( servers.back() ).type( "https-no-peer-check" ).interval( 500 ).host( "lax" + number ) );
      groups.back().name = "lax" + number;
   }
   start( groups );
   for ( const TestGroup & group : groups ) {
      address( group.hosts[0] );
      results->await( group.hosts[0], 2 );
   }
   for ( const HMCheckData & data : results->all() ) {
      const bool strict = data.m_hostName.starts_with( "strict" );
      EXPECT_EQ( data.m_reason, strict ? HM_REASON_TLS_VERIFY : HM_REASON_NONE ) << data.m_hostName;
   }
}

TEST_F( Tls, WhatDoesNotFinishTheHandshakeFailsByItsLayer ) {
   const struct {
      const char * name;
      TestServer::Handler handler;
      HM_REASON reason;
   } rows[] = {
         { "stalls", []( int fd ) { waitForEnd( fd ); }, HM_REASON_TLS_TIMEOUT },
         { "speaks HTTP", []( int fd ) { writeAll( fd, okReply() ), waitForEnd( fd ); },
               HM_REASON_TLS_HANDSHAKE },
         { "closes", []( int ) {}, HM_REASON_TLS_HANDSHAKE },
         { "resets", []( int fd ) { resetOnClose( fd ); }, HM_REASON_TLS_HANDSHAKE },
         { "refuses by alert",
               []( int fd ) {
                  writeAll( fd, { "\x15\x03\x03\x00\x02\x02\x28", 7 } ), waitForEnd( fd );
               },
               HM_REASON_TLS_HANDSHAKE },
   };
   std::list< TestServer > servers;
   std::vector< TestGroup > groups;
   for ( const auto & row : rows ) {
      servers.emplace_back( row.handler );
      groups.push_back( https( servers.back() ).timeout( 300 ).with( caLine() ).host( row.name ) );
      groups.back().name = row.name;
   }
   start( groups );
   for ( const auto & row : rows )
      address( row.name );
   for ( const auto & row : rows )
      results->await( row.name, 2 );
   for ( const HMCheckData & data : results->all() ) {
      const auto row = std::find_if( std::begin( rows ), std::end( rows ),
            [&]( const auto & r ) { return data.m_hostName == r.name; } );
      EXPECT_EQ( data.m_reason, row->reason ) << data.m_hostName;
      EXPECT_EQ( data.m_response,
            data.m_reason == HM_REASON_TLS_TIMEOUT ? HM_RESPONSE_TIMEOUT : HM_RESPONSE_FAILURE );
   }
}

TEST_F( Tls, ReplyCutOffInsideTlsFails ) {
   const auto context = serverContext( good );
   const TestServer server{ [&]( int fd ) {
      const std::unique_ptr< SSL, void ( * )( SSL * ) > ssl{ SSL_new( context.get() ), SSL_free };
      SSL_set_fd( ssl.get(), fd );
      char request[4096];
      if ( SSL_accept( ssl.get() ) == 1 && SSL_read( ssl.get(), request, sizeof( request ) ) > 0 )
         SSL_write( ssl.get(), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", 41 );
   } };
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
   const TestServer server{ [&]( int fd ) {
      const std::unique_ptr< SSL, void ( * )( SSL * ) > ssl{ SSL_new( context.get() ), SSL_free };
      SSL_set_fd( ssl.get(), fd );
      if ( SSL_accept( ssl.get() ) == 1 ) {
         while ( SSL_new_session_ticket( ssl.get() ) == 1 && SSL_do_handshake( ssl.get() ) == 1 ) {}
      }
   } };
   EXPECT_EQ( check( https( server ).timeout( 60'000 ).with( caLine() ) ).m_reason, HM_REASON_REPLY_CLOSED );
}

TEST_F( Tls, ClientCertificateIsShownWhenThereIsOne ) {
   const TestCertificate own{ { .ip = "", .issuer = &ca } };
   const TestServer server{ secure( serverContext( good, &ca ) ) };
   const std::string ownFile = file( "own.pem", own.keyPem() + own.pem() );
   start( { https( server ).with( caLine() ).with( "cert-file: " + ownFile ).host( "with" ), [&] {
              TestGroup group = https( server ).with( caLine() ).host( "without" );
              group.name = "other";
              return group;
           }() } );
   address( "with" );
   address( "without" );
   results->await( "with", 2 );
   results->await( "without", 2 );
   for ( const HMCheckData & data : results->all() )
      EXPECT_EQ( data.m_reason, data.m_hostName == "with" ? HM_REASON_NONE : HM_REASON_TLS_HANDSHAKE )
            << data.m_hostName;
}

TEST_F( Tls, UnusableFilesFailTheChecksAndTheLogNamesThem ) {
   const TestServer server{ secure( serverContext( good ) ) };
   const std::string junk =
         file( "junk.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n" );
   const std::string keyless = file( "keyless.pem", good.pem() );
   const std::string foreignKey = file( "foreign.pem", good.pem() + ca.keyPem() );
   const std::string locked = file( "locked.pem",
         good.pem() + "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGjMF8GCSqGSIb3DQEFDTBSMDEGCSqG\n"
                      "-----END ENCRYPTED PRIVATE KEY-----\n" );
   const std::string files[] = { "ca-file: " + ( directory / "missing.pem" ).string(),
         "ca-file: " + directory.string(), "ca-file: /dev/zero", "ca-file: " + junk,
         "ca-file: " + file( "empty.pem", "" ), "cert-file: " + junk, "cert-file: " + keyless,
         "cert-file: " + foreignKey, "cert-file: " + locked };
   std::vector< TestGroup > groups;
   for ( const std::string & line : files ) {
      groups.push_back( https( server )
                              .type( line.starts_with( "ca" ) ? "https" : "https-no-peer-check" )
                              .retries( 2 )
                              .with( line ) );
      groups.back().name = "g" + std::to_string( groups.size() );
      groups.back().host( groups.back().name );
   }
   start( groups );
   for ( const TestGroup & group : groups ) {
      address( group.name );
      EXPECT_EQ( results->next( group.name ).m_reason, HM_REASON_TLS_FILES );
   }
   for ( const std::string & line : files )
      EXPECT_EQ( log->count( "file " + line.substr( line.find( ' ' ) + 1 ) + ": " ),
            line.ends_with( "junk.pem" ) ? 2u : 1u )
            << line << log->all();
   EXPECT_EQ( server.connections(), 0 );
}

TEST_F( Tls, AReloadTakesUpChangedFilesAndKeepsUnchangedOnes ) {
   const TestServer server{ secure( serverContext( good ) ) };
   const TestGroup group = https( server ).with( caLine() ).host( "h" );
   start( { group } );
   address( "h" );
   results->await( "h", 3 );
   ASSERT_TRUE( reload( { group } ) );
   results->await( "h", results->count( "h" ) + 3 );
   EXPECT_EQ( full, 1 ) << "sessions outlive a reload that changes nothing";
   file( "ca.pem", otherCa.pem() );
   ASSERT_TRUE( reload( { group } ) );
   EXPECT_EQ( results->next( [&]( const auto & data ) { return data.m_response != HM_RESPONSE_ANSWERED; } )
                    .m_reason,
         HM_REASON_TLS_VERIFY );
   file( "ca.pem", ca.pem() );
   ASSERT_TRUE( reload( { group } ) );
   results->next( [&]( const auto & data ) { return data.m_response == HM_RESPONSE_ANSWERED; } );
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
