#!/usr/bin/perl
# A SOAP::Lite service on loopback: SOAP::Transport::HTTP::Daemon on
# 127.0.0.1, port chosen by the system, dispatching the namespace of
# calc.wsdl to the Calc package. Prints "ready PORT" once it listens; runs
# until it is sent SIGTERM. It serves calls only: the description is
# served by whoever the test asks to.
use strict;
use warnings;
use SOAP::Transport::HTTP;

package Calc;

sub add {
    my ($class, $a, $b) = @_;
    return SOAP::Data->name('sum')->type('int')->value($a + $b);
}

package main;

my $daemon = SOAP::Transport::HTTP::Daemon->new(
    LocalAddr => '127.0.0.1',
    LocalPort => 0,
    ReuseAddr => 1,
)->dispatch_with({'urn:corvane:interop:calc' => 'Calc'});
my ($port) = $daemon->url =~ m{:(\d+)/?$};
$| = 1;
print "ready $port\n";
$daemon->handle;
